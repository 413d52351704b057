#pragma once
// Waiting for a name lookup from a coroutine, within a deadline.

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "net/dial_plan.hpp"
#include "net/resolver.hpp"

namespace fanfetch::net {

/// The addresses of host in the resolver's order, or the lookup's error
/// ("dial tcp: lookup HOST: no such host"). At the deadline the wait ends with
/// "dial tcp: lookup HOST: i/o timeout" even when the lookup itself goes on: its answer
/// is then dropped. The coroutine's executor must run one handler at a time (a strand or
/// a single thread), as every task's does.
asio::awaitable<result<std::vector<asio::ip::address>>> lookup(resolver& res, std::string host,
                                                               clock::time_point deadline);

}  // namespace fanfetch::net

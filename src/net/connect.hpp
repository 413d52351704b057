#pragma once
// Connecting to one of several addresses: the dual-stack race.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <vector>

#include "base/result.hpp"
#include "net/dial_plan.hpp"
#include "net/dial_settings.hpp"

namespace fanfetch::net {

/// Connects to the first of `addrs` (in resolver order) that accepts, before `deadline`. The
/// addresses of the first address's family are tried one after another, each attempt given
/// an equal share of the time left but at least settings.min_attempt; the other family's
/// start settings.fallback_delay later, or at once when the first family has failed. The
/// first connection made wins and stops the other attempts. When every attempt fails, the
/// error is the first family's first failure. The socket comes back with keep-alive probes
/// on and Nagle off.
asio::awaitable<result<asio::ip::tcp::socket>> connect_endpoints(
    std::vector<asio::ip::tcp::endpoint> addrs, clock::time_point deadline,
    const dial_settings& settings);

}  // namespace fanfetch::net

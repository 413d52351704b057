#pragma once
// Opening a TCP connection to a host and port: a lookup through the system resolver, then a
// dual-stack race (the first family's addresses one after another, the other family from a
// short delay later), all within one time limit.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

#include "base/result.hpp"
#include "net/dial_settings.hpp"

namespace fanfetch::net {

/// Connects to host:port. The socket comes back with keep-alive probes on and Nagle off.
asio::awaitable<result<asio::ip::tcp::socket>> dial(std::string host, std::string port,
                                                    const dial_settings& settings);

}  // namespace fanfetch::net

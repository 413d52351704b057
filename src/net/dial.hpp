#pragma once
// Opening a TCP connection to a host and port: resolution with the system resolver, then a
// dual-stack race (the first family's addresses one after another, the other family from a
// short delay later), all within one time limit.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "base/result.hpp"

namespace fanfetch::net {

struct dial_settings {
  std::chrono::milliseconds timeout{30000};         // resolve + connect
  std::chrono::milliseconds fallback_delay{300};    // head start of the first family
  std::chrono::milliseconds min_attempt{2000};      // least time one address gets
  std::chrono::seconds keepalive_idle{30};
  std::chrono::seconds keepalive_interval{30};
};

/// Connects to host:port. The socket comes back with keep-alive probes on and Nagle off.
asio::awaitable<result<asio::ip::tcp::socket>> dial(std::string host, std::string port,
                                                    const dial_settings& settings);

}  // namespace fanfetch::net

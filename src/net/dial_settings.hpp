#pragma once
// How connections are opened: the time limits of the dual-stack race, the socket options,
// and the resolver that the dials of one client share.

#include <chrono>
#include <memory>

#include "net/resolver.hpp"

namespace fanfetch::net {

struct dial_settings {
  std::chrono::milliseconds timeout{30000};         // resolve + connect
  std::chrono::milliseconds fallback_delay{300};    // head start of the first family
  std::chrono::milliseconds min_attempt{2000};      // least time one address gets
  std::chrono::seconds keepalive_idle{30};
  std::chrono::seconds keepalive_interval{30};
  /// Shared by every copy of these settings (the client's transport hands copies to the
  /// proxy code): one pool of lookup threads and one table of lookups in flight per client.
  /// It starts no thread until a host name needs looking up.
  std::shared_ptr<resolver> names = std::make_shared<resolver>();
};

}  // namespace fanfetch::net

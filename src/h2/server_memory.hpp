#pragma once
// What the client learned of one origin's server over its HTTP/2 connections, kept for the
// connections to come: a new connection sends no more requests with its preface than the
// server allowed at once last time, and no more in all than the server processed on one
// connection before it ended it in the normal course. Without the first, a server that holds
// its limit from the first byte ends every new connection over the excess (with GOAWAY and a
// protocol error); without the second, a server that serves a few requests per connection has
// every waiting request sent again on each new one, which costs work that grows with the
// square of the URLs.
//
// Shared by the origin's connections, which may run on different threads: every call locks.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace fanfetch::h2 {

class server_memory {
 public:
  /// The server's SETTINGS_MAX_CONCURRENT_STREAMS, as it last announced it.
  void saw_stream_limit(std::uint32_t limit);
  /// A GOAWAY (NO_ERROR) left requests out after the server had processed `processed` (at least
  /// one) on the connection: it ends connections after about that many requests.
  void saw_rotation(std::size_t processed);
  /// A connection that took `budget` requests, as many as the last rotation allowed, answered
  /// them all and was not ended: the server takes more than that now.
  void outgrew(std::size_t budget);

  /// How many requests a new connection sends before the server's SETTINGS: at most `ceiling`,
  /// and no more than the server allowed at once or processed on a connection last time.
  std::uint32_t early_streams(std::uint32_t ceiling) const;
  /// How many requests a new connection takes in all; none: no bound.
  std::optional<std::size_t> requests_per_connection() const;

  /// Whether anything has been learned, worth keeping for the next connection.
  bool knows_something() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::uint32_t> stream_limit_;
  std::optional<std::size_t> per_connection_;
};

}  // namespace fanfetch::h2

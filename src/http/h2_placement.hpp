#pragma once
// Which of an origin's HTTP/2 connections a request goes to, and when one more is opened.
//
// A connection carries as many requests at once as its server allows; the rest wait inside it
// and go out as earlier ones finish, a round trip of the link for each limit's worth. On a
// long link a deep queue so takes many round trips, where a new connection would take its
// opening time and then one round trip. A request therefore goes where it is expected to be
// answered first: an open connection, one being opened, or a new one, which must save at least
// a round trip over the best of the others. On a short link
// (loopback) the round trip is tiny beside what a connection costs to open, and a queue of
// thousands stays on one connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace fanfetch::http {

/// An open connection: its streams (those queued behind the limit among them) and the limit
/// on streams at once, as far as it knows (before its server's SETTINGS: what went out with
/// its preface).
struct h2_load {
  std::size_t streams = 0;
  std::uint32_t limit = 0;
};

/// A connection being opened: the requests that wait for it, the time it has left as far as
/// can be told, and the limit it is expected to have.
struct h2_opening {
  std::size_t waiters = 0;
  std::chrono::steady_clock::duration left{};
  std::uint32_t limit = 0;
};

/// What the origin's connections showed of its link: the round trip (the system's estimate
/// when the connection came up) and the time a connection took to open. Zero: not known.
struct h2_link {
  std::chrono::steady_clock::duration round_trip{};
  std::chrono::steady_clock::duration open_time{};
};

struct h2_placement {
  enum { connection, opening, open_another } where = connection;
  std::size_t index = 0;  // of the connection or the opening
};

/// `open` must not be empty. A connection whose limit is 0 takes the request: it fails it in
/// the words of that limit, as every connection to that server would.
h2_placement place_h2_request(std::span<const h2_load> open, std::span<const h2_opening> opening,
                              const h2_link& link);

}  // namespace fanfetch::http

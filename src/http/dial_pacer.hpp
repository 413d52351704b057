#pragma once
// When a dial made for waiting HTTPS requests begins (sans-I/O).
//
// A request that finds no idle connection has a dial made for it, but a new connection costs
// far more than a connection serving others that is given back a moment later: a TCP
// connection on each side, and a TLS handshake (2 ms of CPU here). So a dial begins only when
// the connections there are (those lent out and those still opening) would take longer to
// serve the waiting requests than it takes to open one more:
//
//     waiting × answer time  >  (lent + opening) × open time
//
// and waits otherwise, until the counts change or it is time to ask again. With nothing lent
// or opening it always begins, and when none of them has made progress (a connection opened or
// given back) for four times as long as either takes, and at least 100 ms, they no longer count:
// a server that stalls holds no dial back for long. The times are measured on the origin's own
// connections: the round trip as the system tells it for a new connection (the least seen),
// the answer time as the requests waited for their first byte (quick to come down, slow to go
// up, less how long our own event loop kept a handed-over connection waiting: a busy client
// sees every answer late, and taking that for the server's time would open more connections,
// which would keep it busier still), the open time as moving average. Before any is measured,
// an answer is taken to cost a round trip and an opening two round trips and about 2 ms of CPU
// for it and for each opening under way, which share the CPU. On loopback that lets a few
// dials begin for a thousand requests; through a 50 ms round trip, over a hundred.

#include <chrono>
#include <cstddef>
#include <optional>

namespace fanfetch::http {

class dial_pacer {
 public:
  using clock = std::chrono::steady_clock;
  using duration = clock::duration;

  /// A handshake's CPU, assumed before any connection to the origin has been timed.
  static constexpr duration assumed_handshake_cpu = std::chrono::milliseconds(2);

  /// A dial's connection came up, with this round trip (see dial_hooks::before_handshake).
  void connected(duration round_trip);
  /// A dial began or a connection was lent out (`first`: with none lent or opening until
  /// then): the wait for progress counts from the first such start since the last progress.
  void started(clock::time_point now, bool first);
  /// A dial, from its start to a connection ready for requests, took `took`.
  void opened(duration took, clock::time_point now);
  /// A connection served a request and was given back; the request waited `took` for the
  /// first byte of its answer.
  void served(duration took, clock::time_point now);

  /// A request handed a connection began to use it `took` later: how long our own event loop
  /// keeps work waiting, which the times above count too.
  void lagged(duration took);

  /// Whether a dial for waiting requests begins now.
  bool worth_opening(std::size_t waiting, std::size_t lent, std::size_t opening,
                     clock::time_point now) const;
  /// How long a dial that waits lets pass before it asks again, if nothing else changed.
  duration ask_again_after() const;

 private:
  duration serve_time() const;
  duration open_time(std::size_t opening) const;
  duration stall_after(std::size_t opening) const;

  std::optional<duration> round_trip_;  // the quickest set-up seen
  std::optional<duration> open_;        // moving average
  std::optional<duration> serve_;       // moving average
  std::optional<duration> lag_;         // moving average
  std::optional<clock::time_point> last_progress_;
};

}  // namespace fanfetch::http

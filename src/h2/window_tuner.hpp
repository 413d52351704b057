#pragma once
// Receive windows that grow with the link's bandwidth-delay product (sans-I/O).
//
// An HTTP/2 server may have at most one window of bytes in flight per round trip, so a window
// sized for loopback caps a long link at window / RTT whatever its bandwidth. The tuner times
// a round trip with a PING while DATA keeps arriving and counts the bytes that arrive in that
// time: when they come close to filling the connection window, the window was what held the
// server back, and it quadruples. Growth stops at a ceiling, and never happens while the tasks
// lag behind the bytes already received: a window only ever grows for bytes that are being
// read.
//
// Before any DATA, the round trip the TLS handshake timed sizes the connection window at once
// for the fastest link worth a window at that round trip (see on_first_round_trip): on a long
// link the first round trips of a body are then not spent growing from a loopback-sized
// window.
//
// A stream starts with the window announced in SETTINGS (what a stream whose task never reads
// may hold); once its request is out and its task waits for the answer or reads it, its window
// follows the connection's, so that one stream being read can use all of it without a round
// trip of growth of its own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace fanfetch::h2 {

class window_tuner {
 public:
  using clock = std::chrono::steady_clock;

  struct limits {
    std::uint32_t stream_window;      // the windows the connection starts with
    std::uint32_t connection_window;
    std::uint32_t max_stream_window;  // the ceilings
    std::uint32_t max_connection_window;
    // Bytes per second of the fastest link a window is sized for: no window grows past twice
    // what such a link carries in one round trip (the server learns of read bytes half a
    // window at a time, so about half a window is in flight). On loopback, where a round trip
    // takes microseconds, the connection window therefore never grows.
    double max_rate;
  };

  /// What the windows should now be, when a round trip has shown that the connection window
  /// held the server back.
  struct growth {
    std::uint32_t stream_window;
    std::uint32_t connection_window;
  };

  explicit window_tuner(limits l);

  /// The connection's first round trip, timed before any DATA (by the TLS handshake, from the
  /// ClientHello to the server's answer). The connection window is sized at once for the
  /// fastest link worth a window at this round trip, up to the ceiling: a long body then does
  /// not spend its first round trips held to a window that grows fourfold per round trip. On
  /// loopback this changes nothing. Returns the growth, if any.
  std::optional<growth> on_first_round_trip(clock::duration rtt);

  /// `n` bytes of DATA arrived at `now`. Returns true when a PING should go out now to time a
  /// round trip: a new sample then begins with these bytes.
  bool on_data(std::size_t n, clock::time_point now);

  /// Names the running sample, so that the connection can tell which streams received data in
  /// it.
  std::uint64_t sample_id() const { return sample_id_; }

  /// The PING sent for the sample was answered at `now`. `backlog`: the bytes not yet read by
  /// the tasks of the streams that received data during the sample.
  std::optional<growth> on_ping_ack(clock::time_point now, std::size_t backlog);

  /// The window of a stream whose task reads: the connection's, up to the stream ceiling.
  std::uint32_t stream_window() const;
  std::uint32_t connection_window() const { return connection_window_; }
  bool timing() const { return pinging_; }

 private:
  limits limits_;
  std::uint32_t connection_window_;
  bool pinging_ = false;
  clock::time_point ping_sent_{};
  std::uint32_t in_effect_;        // the connection window before the latest growth
  std::uint32_t sample_window_{};  // in_effect_ when the running sample began
  std::uint64_t sample_id_ = 0;
  std::size_t sample_ = 0;         // bytes on the whole connection during the sample
};

/// Room for connection windows beyond their starting size, shared by every HTTP/2 connection
/// of a client: what all connections together may buffer stays bounded however many hosts
/// there are. Safe to use from any thread.
class window_budget {
 public:
  explicit window_budget(std::uint64_t bytes) : left_(bytes) {}

  /// Takes up to `want` bytes of room; returns how much was taken.
  std::uint64_t take(std::uint64_t want);
  /// Gives back room taken earlier.
  void give_back(std::uint64_t bytes) { left_.fetch_add(bytes); }
  std::uint64_t left() const { return left_.load(); }

 private:
  std::atomic<std::uint64_t> left_;
};

}  // namespace fanfetch::h2

#pragma once
// Receive windows that grow with the link's bandwidth-delay product (sans-I/O).
//
// An HTTP/2 server may have at most one window of bytes in flight per round trip, so a window
// sized for loopback caps a long link at window / RTT whatever its bandwidth. The tuner times
// a round trip with a PING while DATA keeps arriving and counts the bytes that arrive in that
// time: when they come close to filling a window, the window was what held the server back,
// and it doubles. Growth stops at a ceiling, and never happens while the tasks lag behind the
// bytes already received: a window only ever grows for bytes that are being read.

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
    // Bytes per second of the fastest link a window is sized for: no window grows past what
    // such a link carries in one round trip. On loopback, where a round trip takes
    // microseconds, the windows therefore never grow.
    double max_rate;
  };

  /// What the windows should now be, when a round trip has shown that one of them held the
  /// server back.
  struct growth {
    std::uint32_t stream_window;
    std::uint32_t connection_window;
  };

  explicit window_tuner(limits l);

  /// `n` bytes of DATA arrived at `now`; the stream that received them has had
  /// `stream_sample` bytes in the running sample, these included. Returns true when a PING
  /// should go out now to time a round trip: a new sample then begins with these bytes.
  bool on_data(std::size_t n, std::size_t stream_sample, clock::time_point now);

  /// Names the running sample: a per-stream count taken in an earlier one starts again at 0.
  std::uint64_t sample_id() const { return sample_id_; }

  /// The PING sent for the sample was answered at `now`. `backlog`: the bytes not yet read by
  /// the tasks of the streams that received data during the sample.
  std::optional<growth> on_ping_ack(clock::time_point now, std::size_t backlog);

  std::uint32_t stream_window() const { return stream_window_; }
  std::uint32_t connection_window() const { return connection_window_; }
  bool timing() const { return pinging_; }

 private:
  limits limits_;
  std::uint32_t stream_window_;
  std::uint32_t connection_window_;
  bool pinging_ = false;
  clock::time_point ping_sent_{};
  growth in_effect_;               // the windows before the latest growth
  growth sample_windows_{};        // in_effect_ when the running sample began
  std::uint64_t sample_id_ = 0;
  std::size_t sample_ = 0;         // bytes on the whole connection during the sample
  std::size_t stream_peak_ = 0;    // the most on one stream during the sample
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

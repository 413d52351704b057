#include "h2/window_tuner.hpp"

#include <algorithm>

namespace fanfetch::h2 {
namespace {

// A round trip that brought at least this share of a window shows the window held the server
// back: on a link that the window does not limit, a round trip brings less than that.
bool fills(std::size_t bytes, std::uint32_t window) {
  return 3 * static_cast<std::uint64_t>(bytes) >= 2 * static_cast<std::uint64_t>(window);
}

// Each growth multiplies the window by four, so a long link reaches its full speed within a
// few round trips (from 1 MiB to 64 MiB in three); never past the ceiling, nor past what the
// fastest link worth a window carries in one round trip.
std::uint32_t grown(std::uint32_t window, std::uint32_t ceiling, std::uint64_t round_trip_bytes) {
  const std::uint64_t want = std::min<std::uint64_t>(
      {4 * static_cast<std::uint64_t>(window), ceiling, round_trip_bytes});
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(want, window));
}

}  // namespace

window_tuner::window_tuner(limits l)
    : limits_(l),
      stream_window_(l.stream_window),
      connection_window_(l.connection_window),
      in_effect_{l.stream_window, l.connection_window} {}

bool window_tuner::on_data(std::size_t n, std::size_t stream_sample, clock::time_point now) {
  if (pinging_) {
    sample_ += n;
    stream_peak_ = std::max(stream_peak_, stream_sample);
    return false;
  }
  // Nothing left to learn once both windows are at their ceilings.
  if (stream_window_ >= limits_.max_stream_window &&
      connection_window_ >= limits_.max_connection_window) {
    return false;
  }
  pinging_ = true;
  ping_sent_ = now;
  sample_windows_ = in_effect_;
  ++sample_id_;
  sample_ = n;
  stream_peak_ = n;
  return true;
}

std::optional<window_tuner::growth> window_tuner::on_ping_ack(clock::time_point now,
                                                              std::size_t backlog) {
  if (!pinging_) return std::nullopt;
  pinging_ = false;
  in_effect_ = {stream_window_, connection_window_};
  const std::chrono::duration<double> rtt = now - ping_sent_;
  const auto round_trip_bytes = static_cast<std::uint64_t>(rtt.count() * limits_.max_rate);
  // Tasks that have not read most of what the round trip brought are what holds the stream
  // back, not the window: a larger window would only buffer more.
  if (2 * static_cast<std::uint64_t>(backlog) > sample_) return std::nullopt;
  // Against the windows the server was held to when the sample began: a window grown at the
  // end of the previous sample only takes effect a round trip later. So a sample that still
  // filled the old window is the sign to go on growing, every round trip rather than every
  // other one.
  const bool stream_bound = fills(stream_peak_, sample_windows_.stream_window);
  const bool connection_bound = fills(sample_, sample_windows_.connection_window);
  if (!stream_bound && !connection_bound) return std::nullopt;
  const growth before{stream_window_, connection_window_};
  if (stream_bound) {
    stream_window_ = grown(stream_window_, limits_.max_stream_window, round_trip_bytes);
  }
  if (connection_bound) {
    connection_window_ =
        grown(connection_window_, limits_.max_connection_window, round_trip_bytes);
  }
  // One stream must be able to use its whole window.
  connection_window_ =
      std::max(connection_window_, std::min(stream_window_, limits_.max_connection_window));
  if (stream_window_ == before.stream_window && connection_window_ == before.connection_window) {
    return std::nullopt;
  }
  return growth{stream_window_, connection_window_};
}

std::uint64_t window_budget::take(std::uint64_t want) {
  std::uint64_t left = left_.load();
  std::uint64_t got = 0;
  do {
    got = std::min(want, left);
  } while (!left_.compare_exchange_weak(left, left - got));
  return got;
}

}  // namespace fanfetch::h2

#include "h2/window_tuner.hpp"

#include <algorithm>

namespace fanfetch::h2 {
namespace {

// A round trip that brought at least this share of a window shows the window held the server
// back: on a link that the window does not limit, a round trip brings less than that.
bool fills(std::size_t bytes, std::uint32_t window) {
  return 3 * static_cast<std::uint64_t>(bytes) >= 2 * static_cast<std::uint64_t>(window);
}

// The window that lets a server keep a link of `rate` bytes per second busy at round trip
// `rtt`: twice the bytes in flight, because the server is told it may send more only once
// half of a window has been read (a WINDOW_UPDATE per half window), so about half a window is
// in flight at any time.
std::uint64_t window_for(std::chrono::duration<double> rtt, double rate) {
  return static_cast<std::uint64_t>(2 * rtt.count() * rate);
}

}  // namespace

window_tuner::window_tuner(limits l)
    : limits_(l), connection_window_(l.connection_window), in_effect_(l.connection_window) {}

std::uint32_t window_tuner::stream_window() const {
  return std::max(limits_.stream_window,
                  std::min(connection_window_, limits_.max_stream_window));
}

std::optional<window_tuner::growth> window_tuner::on_first_round_trip(clock::duration rtt) {
  const std::uint64_t want =
      std::min<std::uint64_t>(limits_.max_connection_window, window_for(rtt, limits_.max_rate));
  if (want <= connection_window_) return std::nullopt;
  connection_window_ = static_cast<std::uint32_t>(want);
  // In effect for the first DATA: the server learns of it with the first requests.
  in_effect_ = connection_window_;
  return growth{stream_window(), connection_window_};
}

bool window_tuner::on_data(std::size_t n, clock::time_point now) {
  if (pinging_) {
    sample_ += n;
    return false;
  }
  // Nothing left to learn once the connection window is at its ceiling.
  if (connection_window_ >= limits_.max_connection_window) return false;
  pinging_ = true;
  ping_sent_ = now;
  sample_window_ = in_effect_;
  ++sample_id_;
  sample_ = n;
  return true;
}

std::optional<window_tuner::growth> window_tuner::on_ping_ack(clock::time_point now,
                                                              std::size_t backlog) {
  if (!pinging_) return std::nullopt;
  pinging_ = false;
  in_effect_ = connection_window_;
  // Tasks that have not read most of what the round trip brought are what holds the streams
  // back, not the window: a larger window would only buffer more.
  if (2 * static_cast<std::uint64_t>(backlog) > sample_) return std::nullopt;
  // Against the window the server was held to when the sample began: a window grown at the
  // end of the previous sample only takes effect half a round trip later. So a sample that
  // still filled the old window is the sign to go on growing, every round trip rather than
  // every other one. (A stream held by its own starting window, before its task read, does
  // not count: its window follows the connection's as soon as its task reads.)
  if (!fills(sample_, sample_window_)) return std::nullopt;
  // Each growth multiplies the window by four, so a long link reaches its full speed within a
  // few round trips (from 16 MiB to 128 MiB in two); never past the ceiling, nor past the
  // window for the fastest link worth one at this round trip (window_for).
  const std::uint64_t want = std::min<std::uint64_t>(
      {4 * static_cast<std::uint64_t>(connection_window_), limits_.max_connection_window,
       window_for(now - ping_sent_, limits_.max_rate)});
  if (want <= connection_window_) return std::nullopt;
  connection_window_ = static_cast<std::uint32_t>(want);
  return growth{stream_window(), connection_window_};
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

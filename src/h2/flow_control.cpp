// Receive windows: a stream's grows to the tuned size once its task reads, and the
// connection's grows on a long link, as h2/window_tuner decides from timed round trips. All
// with the connection's mutex held, from the session's callbacks and the tasks' reads.

#include <nghttp2/nghttp2.h>

#include <cstring>

#include "h2/connection.hpp"
#include "h2/stream_state.hpp"

namespace fanfetch::h2 {

void connection::sample_data(stream_state& s, std::size_t n) {
  const bool new_sample = tuner_.on_data(n, window_tuner::clock::now());
  s.sample_id = tuner_.sample_id();  // after on_data: these may be a new sample's first bytes
  if (!new_sample) return;
  ++pings_sent_;
  std::uint8_t opaque[8];
  std::memcpy(opaque, &pings_sent_, sizeof opaque);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, opaque);
}

void connection::round_trip_timed() {
  // What the streams that received data in this round trip have not read yet; a stream that
  // nobody reads has stopped receiving once its window is full, and does not count.
  const std::size_t backlog = streams_.unread_in_sample(tuner_.sample_id());
  if (const auto grown = tuner_.on_ping_ack(window_tuner::clock::now(), backlog)) grant(*grown);
}

void connection::first_round_trip_timed(window_tuner::clock::duration rtt) {
  if (const auto grown = tuner_.on_first_round_trip(rtt)) grant(*grown);
}

void connection::grant(const window_tuner::growth& grown) {
  if (grown.connection_window <= connection_window_) return;
  std::uint64_t more = grown.connection_window - connection_window_;
  if (settings_.budget) more = settings_.budget->take(more);
  if (more == 0) return;
  borrowed_ += more;
  connection_window_ += static_cast<std::uint32_t>(more);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(connection_window_));
  // Streams grow as their tasks read (grow_stream_window), so one that is not read stays small.
}

std::uint32_t connection::reading_stream_window() const {
  // The connection's window as granted (the shared budget may have given less than the tuner
  // asked for), up to the stream ceiling; never below the starting window.
  return std::max(settings_.stream_window, std::min(tuner_.stream_window(), connection_window_));
}

void connection::grow_stream_window(stream_state& s) {
  if (s.remote_end || s.cancelled) return;
  const std::uint32_t target = reading_stream_window();
  if (s.window >= target) return;
  s.window = target;
  // Until the server acknowledges our SETTINGS, the library counts a stream's window from the
  // protocol's default and adds the difference to our announced window when the
  // acknowledgement arrives, while the server, which applied our SETTINGS before it saw the
  // stream, counts from ours. Ask the library for the target less that pending difference, or
  // the stream would be granted that much more than the target.
  const std::int64_t pending =
      static_cast<std::int64_t>(settings_.stream_window) -
      nghttp2_session_get_local_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, s.id,
                                        static_cast<std::int32_t>(target - pending));
}

}  // namespace fanfetch::h2

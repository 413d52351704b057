// Receive windows: a stream's grows to the tuned size once its task reads, and the
// connection's grows on a long link, as h2/window_tuner decides from timed round trips.

#include "h2/window_manager.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

namespace fanfetch::h2 {

window_manager::window_manager(const settings& s)
    : stream_window_(s.stream_window),
      read_ahead_(s.read_ahead),
      budget_(s.budget),
      tuner_(window_tuner::limits{
          s.stream_window, s.connection_window, std::max(s.max_stream_window, s.stream_window),
          std::max(s.max_connection_window, s.connection_window), s.max_link_rate}),
      connection_window_(s.connection_window),
      blocks_(s.read_ahead) {}

window_manager::~window_manager() {
  if (budget_) budget_->give_back(borrowed_);
}

void window_manager::first_round_trip_timed(nghttp2_session* session,
                                            window_tuner::clock::duration rtt) {
  if (const auto grown = tuner_.on_first_round_trip(rtt)) grant(session, *grown);
}

void window_manager::receive(nghttp2_session* session, const stream_table& streams, stream_state& s,
                             const std::uint8_t* data, std::size_t n) {
  s.data.append(blocks_, reinterpret_cast<const char*>(data), n);
  const bool new_sample = tuner_.on_data(n, window_tuner::clock::now());
  if (new_sample) sample_streams_.clear();
  // After on_data: these may be a new sample's first bytes.
  if (s.sample_id != tuner_.sample_id()) {
    s.sample_id = tuner_.sample_id();
    // A sample whose PING is never answered would collect every stream of the connection:
    // those that have left the table go, so the list stays within the streams there are.
    if (sample_streams_.size() >= 2 * streams.size() + 64) {
      std::erase_if(sample_streams_, [&](std::int32_t id) { return !streams.contains(id); });
    }
    sample_streams_.push_back(s.id);
  }
  if (new_sample) {
    ++pings_sent_;
    std::uint8_t opaque[8];
    std::memcpy(opaque, &pings_sent_, sizeof opaque);
    nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, opaque);
  }
  stats_.buffered += n;
  stats_.peak_buffered = std::max(stats_.peak_buffered, stats_.buffered);
  stats_.peak_stream = std::max(stats_.peak_stream, s.data.size());
}

void window_manager::give_back_discarded(nghttp2_session* session) {
  if (discarded_ == 0) return;
  nghttp2_session_consume_connection(session, discarded_);
  discarded_ = 0;
}

void window_manager::ping_answered(nghttp2_session* session, const std::uint8_t* opaque,
                                   const stream_table& streams) {
  if (!tuner_.timing() || std::memcmp(opaque, &pings_sent_, sizeof pings_sent_) != 0) return;
  // What the streams that received data in this round trip have not read yet; a stream that
  // nobody reads has stopped receiving once its window is full, and does not count.
  const std::size_t backlog = sample_backlog(streams);
  if (const auto grown = tuner_.on_ping_ack(window_tuner::clock::now(), backlog)) {
    grant(session, *grown);
  }
}

void window_manager::grant(nghttp2_session* session, const window_tuner::growth& grown) {
  if (grown.connection_window <= connection_window_) return;
  std::uint64_t more = grown.connection_window - connection_window_;
  if (budget_) more = budget_->take(more);
  if (more == 0) return;
  borrowed_ += more;
  connection_window_ += static_cast<std::uint32_t>(more);
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(connection_window_));
  // Streams grow as their tasks read (grow_stream_window), so one that is not read stays small.
}

std::size_t window_manager::sample_backlog(const stream_table& streams) const {
  std::size_t n = 0;
  for (const std::int32_t id : sample_streams_) {
    if (const stream_state* s = streams.find(id)) n += s->data.size();
  }
  return n;
}

std::uint32_t window_manager::reading_stream_window() const {
  // The connection's window as granted (the shared budget may have given less than the tuner
  // asked for), up to the stream ceiling; never below the starting window.
  return std::max(stream_window_, std::min(tuner_.stream_window(), connection_window_));
}

void window_manager::grow_stream_window(nghttp2_session* session, stream_state& s) {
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
      static_cast<std::int64_t>(stream_window_) -
      nghttp2_session_get_local_settings(session, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, s.id,
                                        static_cast<std::int32_t>(target - pending));
}

std::size_t window_manager::read(nghttp2_session* session, stream_state& s, std::span<char> buf) {
  const std::size_t n = s.data.take(blocks_, buf);
  stats_.buffered -= n;
  // Only now may the server send these bytes' worth again.
  if (session != nullptr && n > 0) {
    nghttp2_session_consume(session, s.id, n);
    grow_stream_window(session, s);
  }
  return n;
}

void window_manager::drop(nghttp2_session* session, stream_state& s) {
  const std::size_t left = s.data.size();
  if (left == 0) return;
  s.data.clear(blocks_);
  stats_.buffered -= left;
  if (session != nullptr) nghttp2_session_consume_connection(session, left);
}

buffer_stats window_manager::stats() const {
  buffer_stats st = stats_;
  st.stream_window = reading_stream_window();
  st.connection_window = connection_window_;
  return st;
}

}  // namespace fanfetch::h2

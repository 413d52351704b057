// Streams that fail: the facts the connection gathers for h2_error to word, and the requests
// that a GOAWAY or a concurrency limit of 0 will never let out. All with the connection's
// mutex held.

#include <nghttp2/nghttp2.h>

#include "h2/connection.hpp"
#include "h2/stream_state.hpp"

namespace fanfetch::h2 {

void connection::fail(stream_state& s, stream_event event, std::uint32_t close_code) {
  const stream_facts f{.event = event,
                       .id = s.id,
                       .sent = s.sent,
                       .answered = s.head_done,
                       .reused = s.reused,
                       .reset_code = s.reset_code,
                       .close_code = close_code,
                       .goaway = goaway_,
                       .no_streams = no_streams_,
                       .end = ending_,
                       .cause = cause_};
  auto failure = stream_failure_for(f);
  s.err = std::move(failure.err);
  s.rotated = failure.rotated;
}

std::size_t connection::in_flight() const {
  std::size_t n = 0;
  for (const auto& [id, s] : streams_) n += s->sent ? 1 : 0;
  return n;
}

void connection::check_stream_limit() {
  if (dead_ || no_streams_ || !peer_settings_ ||
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) != 0 ||
      in_flight() > 0) {
    return;
  }
  // No stream can end and make room, so the queued requests would wait for ever. They were
  // never sent, so they may go to another connection; this one is of no use and ends politely.
  no_streams_ = true;
  for (auto& [id, s] : streams_) {
    if (!s->err) fail(*s, stream_event::not_sent);
    wake(*s);
  }
  streams_.clear();
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
}

void connection::fail_queued() {
  // The library would only report them once streams in flight have ended and made room
  // under the server's limit, which may take as long as the slowest answer.
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto& s = *it->second;
    if (s.sent) {
      ++it;
      continue;
    }
    if (!s.err) fail(s, stream_event::not_sent);
    wake(s);
    it = streams_.erase(it);
  }
}

}  // namespace fanfetch::h2

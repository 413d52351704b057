// Streams that fail: the facts the connection gathers for h2_error to word, and the requests
// that a GOAWAY or a concurrency limit of 0 will never let out. All with the connection's
// mutex held.

#include <nghttp2/nghttp2.h>

#include "h2/connection.hpp"
#include "h2/stream_state.hpp"

namespace fanfetch::h2 {

void connection::fail(stream_state& s, stream_event event, std::uint32_t close_code) {
  const bool zero_limit =
      peer_settings_ &&
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) == 0;
  const bool never_worked = completed_ == 0 && (!peer_settings_ || ending_ == ending::protocol);
  const stream_facts f{.event = event,
                       .id = s.id,
                       .sent = s.sent,
                       .answered = s.head_done,
                       .reused = s.reused,
                       .reset_code = s.reset_code,
                       .close_code = close_code,
                       .goaway = goaway_,
                       .no_streams = no_streams_,
                       .early = s.early,
                       .never_worked = never_worked,
                       .overran_limit = overran_limit_,
                       .zero_limit = zero_limit,
                       .end = ending_,
                       .cause = cause_};
  auto failure = stream_failure_for(f);
  s.err = std::move(failure.err);
  s.rotated = failure.rotated;
}

void connection::check_stream_limit() {
  if (dead_ || no_streams_ || !peer_settings_ ||
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) != 0 ||
      streams_.in_flight() > 0) {
    return;
  }
  // No stream can end and make room, so the queued requests would wait for ever. They were
  // never sent, so they may go to another connection; this one is of no use and ends politely.
  no_streams_ = true;
  streams_.remove_all([this](stream_state& s) {
    if (!s.err) fail(s, stream_event::not_sent);
  });
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
}

void connection::fail_queued() {
  // The library would only report them once streams in flight have ended and made room
  // under the server's limit, which may take as long as the slowest answer.
  streams_.remove_unsent([this](stream_state& s) {
    if (!s.err) fail(s, stream_event::not_sent);
  });
}

}  // namespace fanfetch::h2

namespace fanfetch::h2 {

void connection::learn_from_settings() {
  memory_->saw_stream_limit(
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
}

void connection::learn_from_goaway(const goaway_facts& g) {
  if (g.code != NGHTTP2_NO_ERROR || g.last_stream_id <= 0) return;
  // Our stream IDs are the odd numbers from 1, each taken when a request is submitted: those
  // up to the last one the server names were processed, any above it were left out.
  const std::int32_t next = nghttp2_session_get_next_stream_id(session_);
  const std::int64_t highest = static_cast<std::int64_t>(next) - 2;
  if (highest <= g.last_stream_id) return;  // nothing left out: no sign of a bound
  memory_->saw_rotation(static_cast<std::size_t>(g.last_stream_id + 1) / 2);
}

void connection::check_budget_outgrown() {
  if (budget_spent_locked() && !goaway_ && streams_.empty()) {
    memory_->outgrew(*request_budget_);
  }
}

}  // namespace fanfetch::h2

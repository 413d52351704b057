// The nghttp2 session: how it is made, and what its callbacks do with the frames it parses and
// sends. The callbacks run inside nghttp2_session_mem_recv and mem_send, which are only called
// with the connection's mutex held, so they update the shared state directly and leave the
// wake-ups to be given once the mutex is released.

#include <nghttp2/nghttp2.h>

#include <charconv>

#include "h2/connection.hpp"
#include "h2/stream_state.hpp"
#include "message/limits.hpp"
#include "message/message_error.hpp"

namespace fanfetch::h2 {
namespace {

constexpr std::size_t field_overhead = 32;  // per header field, as HPACK counts table sizes

}  // namespace

struct connection::session_callbacks {
  static connection& self(void* user) { return *static_cast<connection*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* s = self(user).streams_.find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    if (s->head_done) {
      s->in_trailers = true;
      return 0;
    }
    // A new head: the first, or the one after an interim (1xx) head.
    s->head.status = 0;
    s->head.headers.clear();
    s->head_bytes = 0;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto& c = self(user);
    auto* s = c.streams_.find(frame->hd.stream_id);
    if (s == nullptr || s->in_trailers || s->head_done || s->err) return 0;
    s->head_bytes += namelen + valuelen + field_overhead;
    if (s->head_bytes > c.settings_.max_head_bytes) {
      s->err = message::head_too_large(c.settings_.max_head_bytes);
      c.streams_.wake(*s);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      // The library has checked that it is three digits.
      std::from_chars(v.data(), v.data() + v.size(), s->head.status);
    } else if (message::client_uses(n)) {
      // Only the fields the client acts on are kept: the rest of a head that a few bytes of
      // HPACK expand to megabytes costs nothing while its body is read.
      s->head.headers.add(n, v);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = self(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
          const bool first = !c.peer_settings_;
          c.peer_settings_ = true;
          c.learn_from_settings();
          if (first) {
            const auto limit = nghttp2_session_get_remote_settings(
                session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
            c.overran_limit_ = c.sent_early_ > limit;
          }
          c.check_stream_limit();
        }
        return 0;
      case NGHTTP2_GOAWAY:
        c.goaway_ = goaway_facts{frame->goaway.last_stream_id, frame->goaway.error_code};
        c.learn_from_goaway(*c.goaway_);
        c.fail_queued();
        return 0;
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
          c.windows_.ping_answered(session, frame->ping.opaque_data, c.streams_);
        }
        return 0;
      default:
        break;
    }
    auto* s = c.streams_.find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (!s->head_done && !s->in_trailers && !s->err) {
          if (s->head.status >= 100 && s->head.status <= 199) {
            if (++s->interim > message::max_interim_responses) {
              s->err = message::too_many_interim_responses();
              s->cancelled = true;
              nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
            }
          } else {
            s->head.version_major = 2;
            s->head.version_minor = 0;
            s->head_done = true;
          }
          c.streams_.wake(*s);
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          s->remote_end = true;
          c.streams_.wake(*s);
        }
        return 0;
      case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          s->remote_end = true;
          c.streams_.wake(*s);
        }
        return 0;
      case NGHTTP2_RST_STREAM:
        s->reset_code = frame->rst_stream.error_code;
        return 0;
      default:
        return 0;
    }
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user) {
    auto& c = self(user);
    auto* s = c.streams_.find(stream_id);
    if (s == nullptr || s->released) {
      // Nobody will read it: give its room in the connection window back at once.
      c.windows_.discard(len);
      return 0;
    }
    c.windows_.receive(c.session_, c.streams_, *s, data, len);
    c.streams_.wake(*s);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user) {
    auto& c = self(user);
    auto s = c.streams_.remove(stream_id);
    if (s == nullptr) return 0;
    if (s->remote_end) {
      ++c.completed_;
      c.check_budget_outgrown();
    } else if (!s->err && !s->cancelled) {
      c.fail(*s, stream_event::closed, error_code);
    }
    c.streams_.wake(*s);
    c.check_stream_limit();  // this may have been the last stream in flight
    if (c.streams_.empty()) c.windows_.release_spare_blocks();  // idle: no spare blocks held
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      c.sent_goaway_code_ = frame->goaway.error_code;
    } else if (frame->hd.type == NGHTTP2_HEADERS) {
      if (auto* s = c.streams_.find(frame->hd.stream_id)) {
        s->sent = true;
        s->reused = c.completed_ > 0;
        s->early = !c.peer_settings_;
        if (s->early) ++c.sent_early_;
        // A task that waits for its answer reads it as it comes (see take_head).
        if (s->waiting) c.windows_.grow_stream_window(c.session_, *s);
      }
    }
    return 0;
  }

  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
    auto& c = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto s = c.streams_.remove(frame->hd.stream_id);
    if (s == nullptr) return 0;
    if (!s->err) c.fail(*s, stream_event::not_sent);
    c.streams_.wake(*s);
    return 0;
  }
};

result<void> connection::start_session() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&cbs); rv != 0) return library_error(rv);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, session_callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, session_callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, session_callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs,
                                                            session_callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, session_callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, session_callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs,
                                                           session_callbacks::on_frame_not_send);
  nghttp2_option* opt = nullptr;
  if (int rv = nghttp2_option_new(&opt); rv != 0) {
    nghttp2_session_callbacks_del(cbs);
    return library_error(rv);
  }
  // Window updates follow what tasks have read, not what has arrived.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // The server's concurrency limit until its first SETTINGS say otherwise: this many requests
  // go out with our preface, the rest wait in the session.
  nghttp2_option_set_peer_max_concurrent_streams(opt, early_streams_);
  const int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return library_error(rv);
  }

  std::lock_guard lock(mu_);
  const nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.stream_window},
      // The same limit on_header enforces, told to the server so that it can answer within it.
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(std::min<std::size_t>(settings_.max_head_bytes, UINT32_MAX))},
  };
  if (int e = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv)); e != 0) {
    return library_error(e);
  }
  if (int e = nghttp2_session_set_local_window_size(
          session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(settings_.connection_window));
      e != 0) {
    return library_error(e);
  }
  return {};
}

}  // namespace fanfetch::h2

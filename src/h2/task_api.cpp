// What tasks call, from any thread: send a request on a new stream, wait for its head, read its
// body and close it. Each call takes the connection's mutex for a few microseconds and waits,
// when it must, on the stream's own wake-up outside it.

#include <nghttp2/nghttp2.h>

#include <array>

#include "h2/connection.hpp"
#include "h2/stream_state.hpp"

namespace fanfetch::h2 {

// The body a task reads: the stream's DATA, as it is let through by flow control.
class connection::stream_body final : public message::body {
 public:
  stream_body(std::shared_ptr<connection> conn, std::shared_ptr<stream_state> s)
      : conn_(std::move(conn)), state_(std::move(s)) {}
  ~stream_body() override { close(); }

  // The waiting is done here rather than in a coroutine of the connection's: one frame per
  // read, not two.
  asio::awaitable<message::read_result> read(std::span<char> buf) override {
    if (!conn_) co_return message::read_result{0, true, {}};
    for (;;) {
      if (auto r = conn_->take_body(*state_, buf)) {
        // take_body released a stream read to its end: closing it needs no visit to the
        // connection.
        if (r->end) {
          conn_.reset();
          state_.reset();
        }
        co_return std::move(*r);
      }
      const std::error_code waited = co_await state_->wake.wait();
      if (waited) co_return message::read_result{0, false, read_cancelled()};
    }
  }

  void close() override {
    if (!conn_) return;
    conn_->close_body(*state_);
    conn_.reset();
    state_.reset();
  }

 private:
  std::shared_ptr<connection> conn_;
  std::shared_ptr<stream_state> state_;
};

asio::awaitable<result<response>> connection::round_trip(const request& req, bool* rotated) {
  auto s = std::make_shared<stream_state>(wake_executor_);
  s->window = settings_.stream_window;
  // A request that cannot go out fails at once: take_head reports it. One that went in waits
  // for its head straight away, as nothing can have come for it yet.
  if (submit(s, req)) co_await s->wake.wait();
  for (;;) {
    if (auto r = take_head(s, rotated)) co_return std::move(*r);
    co_await s->wake.wait();
  }
}

bool connection::submit(const std::shared_ptr<stream_state>& s, const request& req) {
  const auto fields = request_headers(req);
  std::array<nghttp2_nv, request_header_list::capacity> nva;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const header_ref& f = fields[i];
    // The library copies names and values (no NO_COPY flags), so views are enough.
    nva[i] =
        nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(f.name.data())),
                   const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(f.value.data())),
                   f.name.size(), f.value.size(), NGHTTP2_NV_FLAG_NONE};
  }
  wakeups w;
  bool waits = false;
  {
    std::lock_guard lock(mu_);
    if (!goaway_ && !no_streams_ && !dead_ && session_closing()) {
      // The session has queued its own GOAWAY and ends the connection once it is out: the
      // request fails with the words of that end, as those taken a moment earlier do.
      held_for_end_.push_back(s);
      s->waiting = true;  // finish() wakes it
      return true;
    }
    if (goaway_ || no_streams_ || dead_ || !nghttp2_session_check_request_allowed(session_)) {
      fail(*s, stream_event::not_sent);
      return false;
    }
    if (budget_spent_locked()) {
      fail(*s, stream_event::budget_spent);
      return false;
    }
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), fields.size(), nullptr, nullptr);
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      fail(*s, stream_event::not_sent);
      return false;
    }
    if (id < 0) {
      s->err = library_error(id);
      return false;
    }
    s->id = id;
    ++submitted_;
    streams_.add(s);
    check_stream_limit();  // a limit of 0 with nothing in flight fails it at once
    // Its HEADERS are not out yet, so its window grows when they are (on_frame_send).
    waits = !s->err;
    s->waiting = waits;
    w = collect_wakeups();
  }
  fire(std::move(w));
  return waits;
}

std::optional<result<response>> connection::take_head(const std::shared_ptr<stream_state>& s,
                                                      bool* rotated) {
  wakeups w;
  {
    std::lock_guard lock(mu_);
    if (s->head_done) {
      return result<response>(
          response{std::move(s->head), std::make_unique<stream_body>(shared_from_this(), s)});
    }
    if (s->err) {
      if (rotated) *rotated = s->rotated;
      return result<response>(*s->err);
    }
    s->waiting = true;
    // A task that waits for its answer reads the body as it comes, so its stream gets the
    // reading window now, once the request is out (a WINDOW_UPDATE may not precede the
    // stream's HEADERS), rather than when the first bytes are read: on a long link that
    // saves the round trip in which the server would be held to the starting window.
    if (s->sent) windows_.grow_stream_window(session_, *s);
    w = collect_wakeups();  // a paused reader must read on for it
  }
  fire(std::move(w));
  return std::nullopt;
}

std::optional<message::read_result> connection::take_body(stream_state& s, std::span<char> buf) {
  std::optional<message::read_result> r;
  wakeups w;
  {
    std::lock_guard lock(mu_);
    if (s.released) {
      r = message::read_result{0, true, {}};
    } else if (!s.data.empty()) {
      // Once the connection has ended, the server is told nothing more.
      const std::size_t n = windows_.read(dead_ ? nullptr : session_, s, buf);
      r = message::read_result{n, s.data.empty() && s.remote_end, {}};
      // Read to its end, the stream holds nothing and its server sends no more: it is
      // released now, as close_body would.
      s.released = r->end;
      w = collect_wakeups();
    } else if (s.remote_end) {
      r = message::read_result{0, true, {}};
      s.released = true;
    } else if (s.err) {
      r = message::read_result{0, false, *s.err};
    } else {
      s.waiting = true;
      w = collect_wakeups();  // a paused reader must read on for it
    }
  }
  fire(std::move(w));
  return r;
}

void connection::close_body(stream_state& s) {
  wakeups w;
  {
    std::lock_guard lock(mu_);
    if (s.released) return;
    s.released = true;
    windows_.drop(dead_ ? nullptr : session_, s);
    const bool open = streams_.contains(s.id);
    if (open && !s.remote_end && !s.cancelled && !dead_) {
      s.cancelled = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    }
    w = collect_wakeups();
  }
  fire(std::move(w));
}

}  // namespace fanfetch::h2

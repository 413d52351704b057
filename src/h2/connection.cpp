#include "h2/connection.hpp"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>

#include "h2/byte_queue.hpp"
#include "h2/h2_error.hpp"
#include "http/client_error.hpp"

namespace fanfetch::h2 {
namespace {

constexpr std::size_t read_size = 32 * 1024;    // one socket read
constexpr std::size_t write_batch = 64 * 1024;  // frames gathered into one write
constexpr int max_interim_responses = 5;
constexpr std::size_t field_overhead = 32;      // per header field, as HPACK counts table sizes

// The connection's strand must not sit on top of a task's strand, or its work would queue
// behind that task's.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

// The peer closed the connection: EOF on a read, or a broken pipe on a write (a PING or
// WINDOW_UPDATE in flight when the close came), which a TLS stream then reports to its reads
// too. Either way the streams end as on EOF, so a body cut short reads "unexpected EOF".
bool peer_closed(const std::error_code& ec) {
  return ec == asio::error::eof || ec == std::errc::broken_pipe;
}

}  // namespace

struct connection::stream_state : std::enable_shared_from_this<stream_state> {
  explicit stream_state(const asio::any_io_executor& ex) : wake(ex) {}

  std::int32_t id = 0;
  bool sent = false;    // its HEADERS went out
  bool reused = false;  // another stream had been answered on the connection before it was sent

  http1::response_head head;
  std::size_t head_bytes = 0;  // of the head block being received
  int interim = 0;             // 1xx heads seen
  bool head_done = false;      // the final head arrived
  bool in_trailers = false;    // a header block after the final head: ignored

  byte_queue data;              // received, not yet read
  bool remote_end = false;      // END_STREAM received: the body ends once data is read
  std::optional<std::uint32_t> reset_code;  // RST_STREAM received
  bool cancelled = false;       // we reset it (RST_STREAM CANCEL)
  bool released = false;        // its body was closed
  std::optional<error> err;     // the stream failed; reported after the data already received
  bool rotated = false;         // left out by a GOAWAY after the server processed others

  bool waiting = false;  // its task waits on `wake`
  signal wake;

  std::uint32_t window = 0;        // its receive window as we last set it
  std::uint64_t sample_id = 0;     // the window tuner's sample that sample_bytes belongs to
  std::size_t sample_bytes = 0;    // DATA received during that sample
};

// ---------------------------------------------------------------------------------------------
// The session's callbacks. They run inside nghttp2_session_mem_recv / mem_send, which are only
// called with mu_ held.

struct connection::session_callbacks {
  static connection& self(void* user) { return *static_cast<connection*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* s = self(user).find_stream(frame->hd.stream_id);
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
    auto* s = c.find_stream(frame->hd.stream_id);
    if (s == nullptr || s->in_trailers || s->head_done || s->err) return 0;
    s->head_bytes += namelen + valuelen + field_overhead;
    if (s->head_bytes > c.settings_.max_head_bytes) {
      s->err = http::head_too_large(c.settings_.max_head_bytes);
      c.wake(*s);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      // The library has checked that it is three digits.
      std::from_chars(v.data(), v.data() + v.size(), s->head.status);
    } else if (http1::client_uses(n)) {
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
          c.peer_settings_ = true;
          c.check_stream_limit();
        }
        return 0;
      case NGHTTP2_GOAWAY:
        c.goaway_ = true;
        c.goaway_last_ = frame->goaway.last_stream_id;
        c.goaway_code_ = frame->goaway.error_code;
        c.fail_queued();
        return 0;
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && c.tuner_.timing() &&
            std::memcmp(frame->ping.opaque_data, &c.pings_sent_, sizeof c.pings_sent_) == 0) {
          c.round_trip_timed();
        }
        return 0;
      default:
        break;
    }
    auto* s = c.find_stream(frame->hd.stream_id);
    if (s == nullptr) return 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (!s->head_done && !s->in_trailers && !s->err) {
          if (s->head.status >= 100 && s->head.status <= 199) {
            if (++s->interim > max_interim_responses) {
              s->err = http::too_many_interim_responses();
              s->cancelled = true;
              nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
            }
          } else {
            s->head.version_major = 2;
            s->head.version_minor = 0;
            s->head_done = true;
          }
          c.wake(*s);
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          s->remote_end = true;
          c.wake(*s);
        }
        return 0;
      case NGHTTP2_DATA:
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          s->remote_end = true;
          c.wake(*s);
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
    auto* s = c.find_stream(stream_id);
    if (s == nullptr || s->released) {
      // Nobody will read it: give its room in the connection window back at once.
      c.discarded_ += len;
      return 0;
    }
    s->data.append(reinterpret_cast<const char*>(data), len);
    c.sample_data(*s, len);
    c.stats_.buffered += len;
    c.stats_.peak_buffered = std::max(c.stats_.peak_buffered, c.stats_.buffered);
    c.stats_.peak_stream = std::max(c.stats_.peak_stream, s->data.size());
    c.wake(*s);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user) {
    auto& c = self(user);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    auto s = std::move(it->second);
    c.streams_.erase(it);
    if (s->remote_end) {
      ++c.completed_;
    } else if (!s->err && !s->cancelled) {
      s->err = c.stream_closed_error(*s, error_code);
    }
    c.wake(*s);
    c.check_stream_limit();  // this may have been the last stream in flight
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      c.sent_goaway_code_ = frame->goaway.error_code;
    } else if (frame->hd.type == NGHTTP2_HEADERS) {
      if (auto* s = c.find_stream(frame->hd.stream_id)) {
        s->sent = true;
        s->reused = c.completed_ > 0;
      }
    }
    return 0;
  }

  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
    auto& c = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    auto s = std::move(it->second);
    c.streams_.erase(it);
    if (!s->err) s->err = c.goaway_ ? c.left_out(*s) : not_sent();
    c.wake(*s);
    return 0;
  }
};

// ---------------------------------------------------------------------------------------------
// The body a task reads.

class connection::stream_body final : public http::body {
 public:
  stream_body(std::shared_ptr<connection> conn, std::shared_ptr<stream_state> s)
      : conn_(std::move(conn)), state_(std::move(s)) {}
  ~stream_body() override { close(); }

  asio::awaitable<http::read_result> read(std::span<char> buf) override {
    if (!conn_) co_return http::read_result{0, true, {}};
    co_return co_await conn_->read_body(state_, buf);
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

// ---------------------------------------------------------------------------------------------

std::vector<header_ref> request_headers(const request& r) {
  std::vector<header_ref> h;
  h.reserve(8);
  h.push_back({":authority", r.authority});
  h.push_back({":method", "GET"});
  h.push_back({":path", r.path});
  h.push_back({":scheme", r.scheme});
  if (!r.authorization.empty()) h.push_back({"authorization", r.authorization});
  h.push_back({"accept-encoding", "gzip"});
  h.push_back({"user-agent", user_agent});
  if (!r.referer.empty()) h.push_back({"referer", r.referer});
  return h;
}

connection::connection(passkey, asio::any_io_executor ex, std::unique_ptr<net::stream> stream,
                       settings s)
    : strand_(asio::make_strand(base_executor(ex))),
      stream_(std::move(stream)),
      settings_(s),
      tuner_(window_tuner::limits{s.stream_window, s.connection_window,
                                  std::max(s.max_stream_window, s.stream_window),
                                  std::max(s.max_connection_window, s.connection_window),
                                  s.max_link_rate}),
      connection_window_(s.connection_window),
      writer_wake_(strand_),
      reader_wake_(strand_),
      ready_(strand_) {}

connection::~connection() {
  dead_ = true;  // the session's last callbacks must not act on it
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (settings_.budget) settings_.budget->give_back(borrowed_);
}

std::optional<error> connection::start_session() {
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
  return std::nullopt;
}

asio::awaitable<result<std::shared_ptr<connection>>> connection::open(
    asio::any_io_executor ex, std::unique_ptr<net::stream> stream, settings s) {
  auto c = std::make_shared<connection>(passkey{}, std::move(ex), std::move(stream), s);
  if (auto err = c->start_session()) co_return std::move(*err);
  asio::co_spawn(c->strand_, read_loop(c), asio::detached);
  asio::co_spawn(c->strand_, write_loop(c), asio::detached);

  // A server that never sends its SETTINGS would hold every request to it for ever; after as
  // long as a handshake may take, requests go out under the protocol's initial limits.
  {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, c->settings_.settings_wait);
    co_await (c->ready_.wait() ||
              limit.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  }
  std::optional<error> failed;
  {
    std::lock_guard lock(c->mu_);
    // A connection that ended because the server allows no streams is handed out all the
    // same: each request sent on it fails as not processed, and is tried elsewhere.
    if (c->dead_ && !c->no_streams_) failed = c->open_failure();
  }
  if (failed) co_return std::move(*failed);
  co_return c;
}

// ---------------------------------------------------------------------------------------------
// Reader and writer, both on the strand.

asio::awaitable<void> connection::read_loop(std::shared_ptr<connection> self) {
  connection& c = *self;
  // Held only while bytes keep coming: an idle connection waits without a buffer.
  std::unique_ptr<char[]> buf;
  for (;;) {
    // Tasks far behind what has arrived, and none waiting for more: pause until they catch up.
    for (;;) {
      bool pause = false;
      {
        std::lock_guard lock(c.mu_);
        if (!c.dead_ && c.stats_.buffered >= c.settings_.read_ahead && !c.any_waiting()) {
          c.reader_paused_ = true;
          pause = true;
        }
      }
      if (!pause) break;
      co_await c.reader_wake_.wait();
    }
    if (!buf) {
      if (auto ec = co_await c.stream_->wait_readable(); ec) {
        c.finish(ending::io, c.stream_->read_error(ec));
        co_return;
      }
      buf = std::make_unique_for_overwrite<char[]>(read_size);
    }
    auto [ec, n] = co_await c.stream_->read_some(asio::buffer(buf.get(), read_size));
    if (n == 0) {
      if (!ec || peer_closed(ec)) {
        c.finish(ending::eof, error("EOF"));
      } else {
        c.finish(ending::io, c.stream_->read_error(ec));
      }
      co_return;
    }

    bool dead = false;
    bool done_reading = false;
    std::optional<error> failure;
    wakeups w;
    {
      std::lock_guard lock(c.mu_);
      if (c.dead_) {
        dead = true;
      } else {
        const auto rv =
            nghttp2_session_mem_recv(c.session_, reinterpret_cast<const std::uint8_t*>(buf.get()), n);
        if (rv < 0) failure = library_error(static_cast<int>(rv));
        if (c.discarded_ > 0) {
          nghttp2_session_consume_connection(c.session_, c.discarded_);
          c.discarded_ = 0;
        }
        // Once the session has decided to end the connection (it queued GOAWAY for a protocol
        // error, or nothing is left to read), the writer sends what is queued and ends it
        // with the reason; reading on would let a close by the peer take the reason's place.
        done_reading = rv >= 0 && c.session_closing();
        w = c.collect_wakeups();
      }
    }
    c.fire(std::move(w));
    if (dead) co_return;
    if (failure) {
      c.finish(ending::protocol, std::move(*failure));
      co_return;
    }
    if (done_reading) co_return;
    if (ec) {
      // Bytes that came with a failure have been taken in; the failure is still the end.
      c.finish(peer_closed(ec) ? ending::eof : ending::io,
               peer_closed(ec) ? error("EOF") : c.stream_->read_error(ec));
      co_return;
    }
    if (n < read_size) buf.reset();
  }
}

asio::awaitable<void> connection::write_loop(std::shared_ptr<connection> self) {
  connection& c = *self;
  std::string out;
  for (;;) {
    enum class step { write, wait, stop, fail, ended } next = step::stop;
    std::optional<error> failure;
    wakeups w;
    {
      std::lock_guard lock(c.mu_);
      if (!c.dead_) {
        while (out.size() < write_batch) {
          const std::uint8_t* data = nullptr;
          const auto n = nghttp2_session_mem_send(c.session_, &data);
          if (n < 0) {
            failure = library_error(static_cast<int>(n));
            break;
          }
          if (n == 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        // Sending may have opened, refused or closed streams.
        w = c.collect_wakeups();
        if (failure) {
          next = step::fail;
        } else if (!out.empty()) {
          next = step::write;
        } else if (!nghttp2_session_want_read(c.session_) &&
                   !nghttp2_session_want_write(c.session_)) {
          next = step::ended;  // after GOAWAY, with no stream left
        } else {
          c.writer_waiting_ = true;
          next = step::wait;
        }
      }
    }
    c.fire(std::move(w));
    switch (next) {
      case step::stop:
        co_return;
      case step::fail:
        c.finish(ending::protocol, std::move(*failure));
        co_return;
      case step::ended:
        if (auto err = c.sent_goaway_error()) {
          c.finish(ending::protocol, std::move(*err));
        } else {
          c.finish(ending::local, closed_locally());
        }
        co_return;
      case step::wait:
        co_await c.writer_wake_.wait();
        continue;
      case step::write:
        break;
    }
    auto [ec, n] = co_await c.stream_->write_all(asio::buffer(out));
    out.clear();
    if (out.capacity() > 2 * write_batch) out.shrink_to_fit();
    if (ec) {
      // A peer that breaks the protocol and hangs up may make our GOAWAY fail to go out;
      // its error code is still the reason.
      if (auto err = c.sent_goaway_error()) {
        c.finish(ending::protocol, std::move(*err));
        co_return;
      }
      if (peer_closed(ec)) {
        c.finish(ending::eof, error("EOF"));
      } else {
        c.finish(ending::io, c.stream_->write_error(ec));
      }
      co_return;
    }
  }
}

std::optional<error> connection::sent_goaway_error() {
  std::optional<std::uint32_t> code;
  {
    std::lock_guard lock(mu_);
    code = sent_goaway_code_;
  }
  if (!code || *code == NGHTTP2_NO_ERROR) return std::nullopt;
  return connection_error(*code);
}

void connection::finish(ending how, error cause) {
  wakeups w;
  {
    std::lock_guard lock(mu_);
    if (dead_) return;
    dead_ = true;
    ending_ = how;
    cause_ = std::move(cause);
    for (auto& [id, s] : streams_) {
      if (!s->remote_end && !s->err) s->err = failure_for(*s);
      wake(*s);
    }
    streams_.clear();
    w = collect_wakeups();
  }
  stream_->close();
  fire(std::move(w));
}

void connection::close() {
  asio::post(strand_, [self = shared_from_this()] {
    self->finish(ending::local, closed_locally());
  });
}

// ---------------------------------------------------------------------------------------------
// Tasks' side.

std::optional<error> connection::submit(const std::shared_ptr<stream_state>& s,
                                        const request& req) {
  const auto fields = request_headers(req);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& f : fields) {
    // The library copies names and values (no NO_COPY flags), so views are enough.
    nva.push_back(nghttp2_nv{
        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(f.name.data())),
        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(f.value.data())),
        f.name.size(), f.value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  std::optional<error> err;
  wakeups w;
  {
    std::lock_guard lock(mu_);
    if (goaway_) {
      err = left_out(*s);
    } else if (no_streams_) {
      err = no_concurrent_streams();
    } else if (dead_ || !nghttp2_session_check_request_allowed(session_)) {
      err = not_sent();
    } else {
      const std::int32_t id =
          nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
        err = not_sent();
      } else if (id < 0) {
        err = library_error(id);
      } else {
        s->id = id;
        streams_.emplace(id, s);
        check_stream_limit();  // a limit of 0 with nothing in flight fails it at once
        w = collect_wakeups();
      }
    }
  }
  fire(std::move(w));
  return err;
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
    w = collect_wakeups();  // a paused reader must read on for it
  }
  fire(std::move(w));
  return std::nullopt;
}

asio::awaitable<result<response>> connection::round_trip(const request& req, bool* rotated) {
  auto s = std::make_shared<stream_state>(strand_);
  s->window = settings_.stream_window;
  if (auto err = submit(s, req)) {
    if (rotated) *rotated = s->rotated;
    co_return std::move(*err);
  }
  for (;;) {
    if (auto r = take_head(s, rotated)) co_return std::move(*r);
    co_await s->wake.wait();
  }
}

asio::awaitable<http::read_result> connection::read_body(std::shared_ptr<stream_state> s,
                                                         std::span<char> buf) {
  for (;;) {
    std::optional<http::read_result> r;
    wakeups w;
    {
      std::lock_guard lock(mu_);
      if (s->released) {
        r = http::read_result{0, true, {}};
      } else if (!s->data.empty()) {
        const std::size_t n = s->data.take(buf);
        stats_.buffered -= n;
        // Only now may the server send these bytes' worth again.
        if (!dead_ && n > 0) {
          nghttp2_session_consume(session_, s->id, n);
          grow_stream_window(*s);
        }
        r = http::read_result{n, s->data.empty() && s->remote_end, {}};
        w = collect_wakeups();
      } else if (s->remote_end) {
        r = http::read_result{0, true, {}};
      } else if (s->err) {
        r = http::read_result{0, false, *s->err};
      } else {
        s->waiting = true;
        w = collect_wakeups();  // a paused reader must read on for it
      }
    }
    fire(std::move(w));
    if (r) co_return std::move(*r);
    co_await s->wake.wait();
  }
}

void connection::close_body(stream_state& s) {
  wakeups w;
  {
    std::lock_guard lock(mu_);
    if (s.released) return;
    s.released = true;
    if (const std::size_t left = s.data.size(); left > 0) {
      s.data.clear();
      stats_.buffered -= left;
      if (!dead_) nghttp2_session_consume_connection(session_, left);
    }
    const bool open = streams_.contains(s.id);
    if (open && !s.remote_end && !s.cancelled && !dead_) {
      s.cancelled = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    }
    w = collect_wakeups();
  }
  fire(std::move(w));
}

bool connection::usable() const {
  std::lock_guard lock(mu_);
  return !dead_ && !goaway_ && !no_streams_ &&
         nghttp2_session_check_request_allowed(session_) != 0;
}

std::size_t connection::open_streams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

buffer_stats connection::stats() const {
  std::lock_guard lock(mu_);
  buffer_stats st = stats_;
  st.stream_window = tuner_.stream_window();
  st.connection_window = connection_window_;
  return st;
}

// ---------------------------------------------------------------------------------------------
// With mu_ held.

bool connection::session_closing() const {
  if (!nghttp2_session_want_read(session_)) return true;
  // Requests are refused only after a GOAWAY received, with stream IDs used up, or once the
  // session has queued its own GOAWAY to end the connection.
  return !goaway_ && nghttp2_session_get_next_stream_id(session_) <= INT32_MAX &&
         !nghttp2_session_check_request_allowed(session_);
}

connection::stream_state* connection::find_stream(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void connection::sample_data(stream_state& s, std::size_t n) {
  if (s.sample_id != tuner_.sample_id()) {
    s.sample_id = tuner_.sample_id();
    s.sample_bytes = 0;
  }
  s.sample_bytes += n;
  if (!tuner_.on_data(n, s.sample_bytes, window_tuner::clock::now())) return;
  s.sample_id = tuner_.sample_id();
  s.sample_bytes = n;
  ++pings_sent_;
  std::uint8_t opaque[8];
  std::memcpy(opaque, &pings_sent_, sizeof opaque);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, opaque);
}

void connection::round_trip_timed() {
  // What the streams that received data in this round trip have not read yet; a stream that
  // nobody reads has stopped receiving once its window is full, and does not count.
  std::size_t backlog = 0;
  for (const auto& [id, st] : streams_) {
    if (st->sample_id == tuner_.sample_id()) backlog += st->data.size();
  }
  const auto grown = tuner_.on_ping_ack(window_tuner::clock::now(), backlog);
  if (!grown || grown->connection_window <= connection_window_) return;
  std::uint64_t more = grown->connection_window - connection_window_;
  if (settings_.budget) more = settings_.budget->take(more);
  if (more == 0) return;
  borrowed_ += more;
  connection_window_ += static_cast<std::uint32_t>(more);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(connection_window_));
  // Streams grow as their tasks read (grow_stream_window), so one that is not read stays small.
}

void connection::grow_stream_window(stream_state& s) {
  const std::uint32_t target = tuner_.stream_window();
  if (s.window >= target || s.remote_end || s.cancelled) return;
  s.window = target;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, s.id,
                                        static_cast<std::int32_t>(target));
}

void connection::wake(stream_state& s) {
  if (!s.waiting) return;
  s.waiting = false;
  to_wake_.push_back(s.shared_from_this());
}

connection::wakeups connection::collect_wakeups() {
  wakeups w;
  w.streams.swap(to_wake_);
  if (writer_waiting_ && (dead_ || nghttp2_session_want_write(session_) ||
                          !nghttp2_session_want_read(session_))) {
    writer_waiting_ = false;
    w.writer = true;
  }
  if (!ready_given_ && (peer_settings_ || dead_)) {
    ready_given_ = true;
    w.ready = true;
  }
  if (reader_paused_ &&
      (dead_ || stats_.buffered < settings_.read_ahead / 2 || any_waiting())) {
    reader_paused_ = false;
    w.reader = true;
  }
  return w;
}

bool connection::any_waiting() const {
  for (const auto& [id, st] : streams_) {
    if (st->waiting) return true;
  }
  return false;
}

error connection::stream_closed_error(stream_state& s, std::uint32_t code) const {
  if (s.reset_code) return stream_reset(*s.reset_code, s.head_done);
  if (!s.head_done && goaway_ && s.id > goaway_last_) return left_out(s);
  return stream_error(code);
}

error connection::left_out(stream_state& s) const {
  // Stream IDs start at 1: a last stream ID above 0 says that the server processed streams of
  // ours on this connection before it decided to end it; NO_ERROR, that it did so in the
  // normal course rather than to shed load or over a fault.
  s.rotated = goaway_last_ > 0 && goaway_code_ == NGHTTP2_NO_ERROR;
  return going_away_unprocessed(goaway_code_);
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
    if (!s->err) s->err = no_concurrent_streams();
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
    if (!s.err) s.err = left_out(s);
    wake(s);
    it = streams_.erase(it);
  }
}

error connection::failure_for(stream_state& s) const {
  const bool answered = s.head_done;
  if (!answered && goaway_ && s.id > goaway_last_) return left_out(s);
  if (!answered && !s.sent) return not_sent();
  if (goaway_ && goaway_code_ != NGHTTP2_NO_ERROR) return going_away(goaway_code_);
  switch (ending_) {
    case ending::eof:
      if (answered) return error("unexpected EOF", error_kind::unexpected_eof);
      // As on HTTP/1.1: a connection that had already answered may have been closed as idle.
      return error("EOF", s.reused ? error_kind::eof_before_response : error_kind::other);
    case ending::io: {
      error e = cause_;
      if (!answered && s.reused) e.kind = error_kind::io_before_response;
      return e;
    }
    default:
      return cause_;
  }
}

error connection::open_failure() const {
  if (goaway_ && goaway_code_ != NGHTTP2_NO_ERROR) return going_away(goaway_code_);
  return cause_;
}

// ---------------------------------------------------------------------------------------------

void connection::fire(wakeups w) {
  for (auto& s : w.streams) s->wake.notify();
  if (w.writer) writer_wake_.notify();
  if (w.reader) reader_wake_.notify();
  if (w.ready) ready_.set();
}

}  // namespace fanfetch::h2

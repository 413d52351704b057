// The connection's life: made and started by start() (or open(), which also waits for the
// server's SETTINGS), ended by finish(), and the wake-ups that tell tasks, the reader and the
// writer that the shared state has changed for them.

#include "h2/connection.hpp"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "h2/stream_state.hpp"

namespace fanfetch::h2 {
namespace {

// The connection's strand must not sit on top of a task's strand, or its work would queue
// behind that task's.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

}  // namespace

connection::connection(passkey, asio::any_io_executor ex, std::unique_ptr<net::stream> stream,
                       settings s, std::shared_ptr<server_memory> memory)
    : strand_(asio::make_strand(base_executor(ex))),
      wake_executor_(strand_),
      stream_(std::move(stream)),
      settings_(s),
      memory_(memory ? std::move(memory) : std::make_shared<server_memory>()),
      early_streams_(memory_->early_streams(settings_.early_streams)),
      request_budget_(memory_->requests_per_connection()),
      windows_(s),
      limit_now_(early_streams_),
      writer_wake_(strand_),
      reader_wake_(strand_),
      ready_(strand_) {}

connection::~connection() {
  dead_ = true;  // the session's last callbacks must not act on it
  if (session_ != nullptr) nghttp2_session_del(session_);
}

result<std::shared_ptr<connection>> connection::start(asio::any_io_executor ex,
                                                      std::unique_ptr<net::stream> stream,
                                                      settings s,
                                                      std::shared_ptr<server_memory> memory) {
  auto c = std::make_shared<connection>(passkey{}, std::move(ex), std::move(stream), s,
                                        std::move(memory));
  if (auto started = c->start_session(); !started) return std::move(started).err();
  if (const auto rtt = c->stream_->round_trip()) {
    std::lock_guard lock(c->mu_);
    c->windows_.first_round_trip_timed(c->session_, *rtt);
  }
  asio::co_spawn(c->strand_, read_loop(c), asio::detached);
  asio::co_spawn(c->strand_, write_loop(c), asio::detached);
  return c;
}

asio::awaitable<result<std::shared_ptr<connection>>> connection::open(
    asio::any_io_executor ex, std::unique_ptr<net::stream> stream, settings s) {
  auto started = start(std::move(ex), std::move(stream), std::move(s));
  if (!started) co_return std::move(started).err();
  auto c = std::move(started.value());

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
    if (c->dead_ && !c->no_streams_) failed = open_failure(c->goaway_, c->cause_);
  }
  if (failed) co_return std::move(*failed);
  co_return c;
}

void connection::finish(ending how, error cause) {
  wakeups w;
  {
    std::lock_guard lock(mu_);
    if (dead_) return;
    dead_ = true;
    ending_ = how;
    cause_ = std::move(cause);
    streams_.remove_all([this](stream_state& s) {
      if (!s.remote_end && !s.err) fail(s, stream_event::connection_ended);
    });
    for (auto& s : held_for_end_) {
      fail(*s, stream_event::not_sent);
      streams_.wake(*s);
    }
    held_for_end_.clear();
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

bool connection::usable_locked() const {
  return !dead_ && !goaway_ && !no_streams_ && !budget_spent_locked() &&
         nghttp2_session_check_request_allowed(session_) != 0;
}

bool connection::budget_spent_locked() const {
  return request_budget_ && submitted_ >= *request_budget_;
}

buffer_stats connection::stats() const {
  std::lock_guard lock(mu_);
  return windows_.stats();
}

connection::wakeups connection::collect_wakeups() {
  if (!retired_.load(std::memory_order_relaxed) && !usable_locked()) {
    retired_.store(true, std::memory_order_release);
  }
  if (!spent_.load(std::memory_order_relaxed) && budget_spent_locked()) {
    spent_.store(true, std::memory_order_release);
  }
  streams_now_.store(streams_.size(), std::memory_order_release);
  limit_now_.store(
      dead_ || !peer_settings_
          ? early_streams_
          : nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
      std::memory_order_release);
  wakeups w;
  w.streams = streams_.take_wakeups();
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
      (dead_ || windows_.buffer_drained() || streams_.any_waiting())) {
    reader_paused_ = false;
    w.reader = true;
  }
  return w;
}

void connection::fire(wakeups w) {
  w.streams.notify();
  if (w.writer) writer_wake_.notify();
  if (w.reader) reader_wake_.notify();
  if (w.ready) ready_.set();
}

}  // namespace fanfetch::h2

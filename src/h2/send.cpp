#include "h2/send.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace fanfetch::h2 {
namespace {

// Tries made without any pause: a refusal is usually over as soon as a stream has ended.
constexpr int tries_without_pause = 3;

asio::awaitable<void> pause_before(int tries, const settings& s) {
  if (tries < tries_without_pause) co_return;
  const int doublings = std::min(tries - tries_without_pause, 10);
  asio::steady_timer t(co_await asio::this_coro::executor, s.retry_pause * (1 << doublings));
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

void sender::must_dial::speaks_http1() {
  if (ticket_) ticket_->not_h2();
}

sender::sender(registry& reg, const std::string& key, const request& req, const settings& s)
    : reg_(reg), key_(key), req_(req), settings_(s) {}

asio::awaitable<sender::next> sender::start() {
  for (;;) {
    auto found = co_await reg_.acquire(key_);
    if (!found.conn) {
      if (!found.ticket && reg_.known_http1(key_)) co_return known_http1{};
      co_return must_dial(std::move(found.ticket));
    }
    if (auto done = co_await try_on(std::move(found.conn))) co_return std::move(*done);
  }
}

asio::awaitable<sender::next> sender::send_on(must_dial dial, std::unique_ptr<net::stream> stream) {
  auto opened =
      co_await connection::open(co_await asio::this_coro::executor, std::move(stream), settings_);
  // On failure the duty is dropped here: tasks waiting for this dial dial on their own.
  if (!opened) co_return result<response>(std::move(opened).err());
  std::shared_ptr<connection> conn = std::move(opened.value());
  if (dial.ticket_) {
    dial.ticket_->offer(conn);
  } else {
    reg_.add(key_, conn);
  }
  if (auto done = co_await try_on(std::move(conn))) co_return std::move(*done);
  co_return co_await start();
}

asio::awaitable<std::optional<result<response>>> sender::try_on(std::shared_ptr<connection> conn) {
  bool rotated = false;
  auto r = co_await conn->round_trip(req_, &rotated);
  if (r) co_return std::move(r);
  const error& err = r.err();
  if (err.kind == error_kind::unprocessed) {
    // Never processed, so always safe to send again. A server that ends connections after a
    // number of requests leaves the rest out in the normal course: that costs no try, as
    // each such connection served someone. Refusals are bounded, so that a server that
    // refuses everything still ends each request with its own error.
    if (rotated) co_return std::nullopt;
    if (++refused_ < settings_.max_tries) {
      co_await pause_before(refused_, settings_);
      co_return std::nullopt;
    }
  } else if (err.lost_on_reused_connection() && !resent_after_loss_) {
    // As on HTTP/1.1, a request lost on a reused connection is sent once more.
    resent_after_loss_ = true;
    co_return std::nullopt;
  }
  co_return std::move(r);
}

}  // namespace fanfetch::h2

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

// Failures on a connection that had answered before: the server may have closed it as idle
// just as the request went out. As on HTTP/1.1, such a request is sent once more.
bool lost_on_reused(const error& err) {
  return err.kind == error_kind::io_before_response ||
         err.kind == error_kind::eof_before_response;
}

asio::awaitable<void> pause_before(int tries, const settings& s) {
  if (tries < tries_without_pause) co_return;
  const int doublings = std::min(tries - tries_without_pause, 10);
  asio::steady_timer t(co_await asio::this_coro::executor, s.retry_pause * (1 << doublings));
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<result<sent>> send_request(registry& reg, const std::string& key,
                                           const request& req, const dial_function& dial,
                                           const settings& s) {
  int refused = 0;  // tries the server did not process, rotations aside
  bool resent_after_loss = false;
  for (;;) {
    auto found = co_await reg.acquire(key);
    std::shared_ptr<connection> conn = std::move(found.conn);
    if (!conn) {
      if (!found.ticket && reg.known_http1(key)) co_return sent{};
      auto d = co_await dial();
      // On failure the ticket is dropped here: tasks waiting for it dial on their own.
      if (!d) co_return std::move(d).err();
      if (!d->h2) {
        if (found.ticket) found.ticket->not_h2();
        co_return sent{std::nullopt, std::move(d->stream)};
      }
      auto opened = co_await connection::open(co_await asio::this_coro::executor,
                                              std::move(d->stream), s);
      if (!opened) co_return std::move(opened).err();
      conn = std::move(opened.value());
      if (found.ticket) {
        found.ticket->offer(conn);
      } else {
        reg.add(key, conn);
      }
    }
    bool rotated = false;
    auto r = co_await conn->round_trip(req, &rotated);
    if (r) co_return sent{std::move(r.value()), nullptr};
    const error& err = r.err();
    if (err.kind == error_kind::unprocessed) {
      // Never processed, so always safe to send again. A server that ends connections after a
      // number of requests leaves the rest out in the normal course: that costs no try, as
      // each such connection served someone. Refusals are bounded, so that a server that
      // refuses everything still ends each request with its own error.
      if (rotated) continue;
      if (++refused < s.max_tries) {
        co_await pause_before(refused, s);
        continue;
      }
    } else if (lost_on_reused(err) && !resent_after_loss) {
      resent_after_loss = true;
      continue;
    }
    co_return std::move(r).err();
  }
}

}  // namespace fanfetch::h2

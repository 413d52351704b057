#include "h2/send.hpp"

#include <asio/this_coro.hpp>

namespace fanfetch::h2 {
namespace {

bool retryable(const error& err) {
  return err.kind == error_kind::io_before_response ||
         err.kind == error_kind::eof_before_response;
}

}  // namespace

asio::awaitable<result<sent>> send_request(registry& reg, const std::string& key,
                                           const request& req, const dial_function& dial,
                                           const settings& s) {
  for (int attempt = 0;; ++attempt) {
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
    auto r = co_await conn->round_trip(req);
    if (r) co_return sent{std::move(r.value()), nullptr};
    if (attempt == 0 && retryable(r.err())) continue;
    co_return std::move(r).err();
  }
}

}  // namespace fanfetch::h2

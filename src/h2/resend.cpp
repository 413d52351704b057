#include "h2/resend.hpp"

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

asio::awaitable<bool> resend_policy::again(const error& err, bool rotated) {
  if (err.kind == error_kind::unprocessed) {
    // A server that ends connections after a number of requests leaves the rest out in the
    // normal course: that costs no try, as each such connection served someone.
    if (rotated) co_return true;
    if (++refused_ >= settings_.max_tries) co_return false;
    co_await pause_before(refused_, settings_);
    co_return true;
  }
  if (err.lost_on_reused_connection() && !resent_after_loss_) {
    resent_after_loss_ = true;
    co_return true;
  }
  co_return false;
}

}  // namespace fanfetch::h2

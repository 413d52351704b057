#include "net/lookup.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "net/dial_error.hpp"

namespace fanfetch::net {

namespace {

// One lookup in flight: where the resolver thread leaves the answer for the coroutine that
// waits for it. The coroutine owns it while it waits, and the resolver holds it only weakly:
// once the wait has ended, by the answer or at the deadline, the resolver sees that nobody
// wants the lookup (and skips it if no thread has taken it yet). An answer that comes while
// the coroutine gives up finds neither the coroutine's executor nor its timer, only a "not
// wanted".
struct pending_lookup final : lookup_waiter, std::enable_shared_from_this<pending_lookup> {
  std::mutex m;
  bool wanted = true;
  std::optional<lookup_answer> answer;
  asio::any_io_executor ex;             // the coroutine's, while wanted
  asio::steady_timer* timer = nullptr;  // the coroutine's wait, while wanted

  void answered(const lookup_answer& a) override {
    std::lock_guard lock(m);
    if (!wanted) return;
    answer = a;
    // The timer belongs to the coroutine's executor: it is cancelled there, and only while
    // the coroutine still waits on it.
    asio::post(ex, [self = shared_from_this()] {
      std::lock_guard lock(self->m);
      if (self->wanted) self->timer->cancel();
    });
  }
};

}  // namespace

asio::awaitable<result<std::vector<asio::ip::address>>> lookup(resolver& res, std::string host,
                                                               clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  auto pending = std::make_shared<pending_lookup>();
  pending->ex = ex;
  pending->timer = &timer;
  res.lookup(host, pending);
  // Ends at the deadline, or earlier when the answer's post cancels it. A post that arrives
  // before the wait has begun cannot run: it needs this executor, which is busy here.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  std::optional<lookup_answer> answer;
  {
    std::lock_guard lock(pending->m);
    pending->wanted = false;
    pending->timer = nullptr;
    pending->ex = asio::any_io_executor();
    answer = std::move(pending->answer);
  }
  if (!answer) co_return lookup_timeout(host);
  if (!answer->reason.empty()) co_return lookup_error(host, answer->reason);
  co_return std::move(answer->addresses);
}

}  // namespace fanfetch::net

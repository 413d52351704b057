#pragma once
// Wake-ups between coroutines on different strands and threads. Both are safe to use from any
// thread; a waiter resumes on its own executor.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

namespace fanfetch::net {

/// A wake-up for one waiter. A notification given while nobody waits is kept (at most one),
/// so a waiter that checks its condition, then waits, never misses a notification given in
/// between; it may see a stale one, so waiters check their condition in a loop.
class signal {
 public:
  explicit signal(const asio::any_io_executor& ex) : ch_(ex, 1) {}

  void notify() { ch_.try_send(std::error_code{}, true); }

  /// Completes with no error when notified, or with operation_aborted when the wait is
  /// cancelled (as by `net::within` running out).
  asio::awaitable<std::error_code> wait() {
    auto [ec, ignored] =
        co_await ch_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  }

 private:
  asio::experimental::concurrent_channel<void(std::error_code, bool)> ch_;
};

/// A one-time event: once set, every present and future wait completes at once.
class latch {
 public:
  explicit latch(const asio::any_io_executor& ex) : ch_(ex, 0) {}

  void set() { ch_.close(); }

  asio::awaitable<void> wait() {
    // A closed channel completes every receive with channel_closed.
    co_await ch_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  }

 private:
  asio::experimental::concurrent_channel<void(std::error_code, bool)> ch_;
};

}  // namespace fanfetch::net

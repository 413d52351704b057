#pragma once
// An operation with a time limit: the operation races a timer, and whichever loses is
// cancelled. Every deadline of a handshake or exchange (TLS, SOCKS5, CONNECT) goes through here.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <concepts>
#include <exception>
#include <optional>
#include <utility>

namespace fanfetch::net {

namespace detail {

// The race as one parallel group of the operation and the timer's own wait. Asio's `||` of two
// awaitables would spawn the timer's wait as a coroutine of its own too, with its own frame, and
// add a frame for itself: about 1.3 KiB more for each of thousands of handshakes waiting at once
// (bench/README.md, "Memory of a pending TLS handshake"). Not a coroutine: each caller awaits it
// in its own frame. It completes with (order, exception, outcome, timer's error code).
template <class T>
auto race(asio::steady_timer& timer, asio::awaitable<T> op) {
  namespace exp = asio::experimental;
  return exp::make_parallel_group(
             asio::co_spawn(timer.get_executor(), std::move(op), exp::deferred),
             timer.async_wait(exp::deferred))
      .async_wait(exp::wait_for_one(), asio::use_awaitable);
}

}  // namespace detail

/// The operation's outcome, or nullopt when `limit` passed first (the operation is then
/// cancelled and has ended). T is default-constructible (a result<> is), as the race keeps
/// each side's result until both have ended.
template <std::default_initializable T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                         asio::awaitable<T> op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [order, thrown, outcome, timer_ec] = co_await detail::race(timer, std::move(op));
  if (order[0] == 1) co_return std::nullopt;
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(outcome);
}

/// The same, with on_timeout()'s value when `limit` passed first: a caller that only words the
/// timeout needs no coroutine of its own around this one.
template <std::default_initializable T, std::invocable OnTimeout>
asio::awaitable<T> within(std::chrono::steady_clock::duration limit, asio::awaitable<T> op,
                          OnTimeout on_timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [order, thrown, outcome, timer_ec] = co_await detail::race(timer, std::move(op));
  if (order[0] == 1) co_return on_timeout();
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(outcome);
}

}  // namespace fanfetch::net

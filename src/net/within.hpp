#pragma once
// An operation with a time limit: the operation races a timer, and whichever loses is
// cancelled. Every deadline of a handshake or exchange (TLS, SOCKS5, CONNECT) goes through here.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace fanfetch::net {

/// The operation's outcome, or nullopt when `limit` passed first (the operation is then
/// cancelled and has ended).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                         asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) ||
                           timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

}  // namespace fanfetch::net

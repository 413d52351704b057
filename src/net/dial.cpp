#include "net/dial.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "net/dial_error.hpp"
#include "net/dial_plan.hpp"

namespace fanfetch::net {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string resolver_reason(const std::error_code& ec) {
  if (ec == asio::error::host_not_found) return "no such host";
  if (ec == asio::error::host_not_found_try_again) return gai_strerror(EAI_AGAIN);
  if (ec == asio::error::no_recovery) return gai_strerror(EAI_FAIL);
  return ec.message();
}

std::string endpoint_text(const tcp::endpoint& ep) {
  return join_host_port(ep.address().to_string(), std::to_string(ep.port()));
}

void apply_socket_options(tcp::socket& s, const dial_settings& settings) {
  std::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  const int idle = static_cast<int>(settings.keepalive_idle.count());
  const int interval = static_cast<int>(settings.keepalive_interval.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// Shared by the two groups of a race: the fallback group waits on `go` until its head start
// has passed or the first group has failed.
struct race {
  explicit race(const asio::any_io_executor& ex) : go(ex) {}
  asio::steady_timer go;
};

// The outcome of a connection being made on s, or std::nullopt while it still is.
std::optional<std::error_code> connect_outcome(tcp::socket& s) {
  pollfd p{s.native_handle(), POLLOUT, 0};
  if (::poll(&p, 1, 0) <= 0) return std::nullopt;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return std::error_code(err, std::system_category());
}

// Starts connecting s to ep. A near peer (loopback above all) has usually finished the
// handshake by the time connect() returns, so a poll that does not wait finds the outcome at
// once and the attempt needs neither a timer nor a trip through the event loop.
// std::nullopt: the connection is still being made.
std::optional<std::error_code> connect_at_once(tcp::socket& s, const tcp::endpoint& ep) {
  std::error_code ec;
  s.open(ep.protocol(), ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) return ec;
  if (::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
    return std::error_code{};
  }
  if (errno != EINPROGRESS && errno != EINTR) return std::error_code(errno, std::system_category());
  return connect_outcome(s);
}

// A connection being made on a socket whose handshake did not finish at once, and the deadline
// of the attempt. The deadline is a plain timer whose handler cancels the wait, rather than an
// awaited race of two operations: thousands of attempts may be in flight at once, and a race
// costs two extra coroutine frames per attempt.
struct pending_connect {
  pending_connect(tcp::socket s, const asio::any_io_executor& ex) : sock(std::move(s)), timer(ex) {}
  tcp::socket sock;
  asio::steady_timer timer;
  bool timed_out = false;
};

// Waits until the connection in progress on p is made or fails, or until the timer that the
// caller set fires. A failure to connect is an error code, as from connect().
awaitable<std::error_code> finish_connect(std::shared_ptr<pending_connect> p) {
  // The handler runs on this coroutine's executor, so it never overlaps the code below; it
  // holds only a weak reference, so a late run after the attempt is over does nothing.
  p->timer.async_wait([w = std::weak_ptr<pending_connect>(p)](std::error_code ec) {
    if (ec) return;
    if (auto live = w.lock()) {
      live->timed_out = true;
      std::error_code ignored;
      live->sock.cancel(ignored);
    }
  });
  std::optional<std::error_code> outcome;
  while (!outcome) {
    auto [ec] = co_await p->sock.async_wait(tcp::socket::wait_write, use_tuple);
    // Writable is only a hint; the poll tells whether the handshake is really over.
    outcome = ec ? std::optional(ec) : connect_outcome(p->sock);
  }
  p->timer.cancel();
  co_return *outcome;
}

// Tries the addresses one after another; the first error is the one reported.
awaitable<result<tcp::socket>> dial_serial(std::vector<tcp::endpoint> addrs,
                                           clock::time_point deadline,
                                           const dial_settings& settings) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  std::optional<error> first_error;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    const auto& ep = addrs[i];
    const auto now = clock::now();
    if (now >= deadline) {
      if (!first_error) first_error = connect_timeout(endpoint_text(ep));
      break;
    }
    tcp::socket sock(ex);
    std::error_code ec;
    bool timed_out = false;
    if (auto at_once = connect_at_once(sock, ep)) {
      ec = *at_once;
    } else {
      auto p = std::make_shared<pending_connect>(std::move(sock), ex);
      p->timer.expires_at(attempt_deadline(now, deadline, addrs.size() - i, settings.min_attempt));
      ec = co_await finish_connect(p);
      timed_out = p->timed_out;
      sock = std::move(p->sock);
    }
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (!ec) {
      apply_socket_options(sock, settings);
      co_return std::move(sock);
    }
    if (!first_error) {
      first_error =
          timed_out ? connect_timeout(endpoint_text(ep)) : connect_error(endpoint_text(ep), ec);
    }
    if (cancelled != asio::cancellation_type::none) break;
  }
  co_return std::move(*first_error);
}

awaitable<result<tcp::socket>> dial_primary(std::shared_ptr<race> r,
                                            std::vector<tcp::endpoint> addrs,
                                            clock::time_point deadline,
                                            const dial_settings& settings) {
  auto res = co_await dial_serial(std::move(addrs), deadline, settings);
  if (!res) r->go.cancel();  // let the other family start at once
  co_return res;
}

awaitable<result<tcp::socket>> dial_fallback(std::shared_ptr<race> r,
                                             std::vector<tcp::endpoint> addrs,
                                             clock::time_point deadline,
                                             const dial_settings& settings) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await r->go.async_wait(use_tuple);
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return error("dial tcp: operation was canceled");
  }
  co_return co_await dial_serial(std::move(addrs), deadline, settings);
}

// Resolves a host name within the deadline, in the resolver's order. Kept apart from dial() so
// that the resolver's state is not part of every dial's coroutine frame.
awaitable<result<std::vector<tcp::endpoint>>> resolve(const std::string& host,
                                                      const std::string& port,
                                                      clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  auto outcome = co_await (resolver.async_resolve(host, port, asio::ip::resolver_base::numeric_service,
                                                  use_tuple) ||
                           timer.async_wait(use_tuple));
  if (outcome.index() == 1) co_return lookup_timeout(host);
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return lookup_error(host, resolver_reason(ec));
  std::vector<tcp::endpoint> all;
  for (const auto& entry : results) all.push_back(entry.endpoint());
  if (all.empty()) co_return lookup_error(host, "no such host");
  co_return all;
}

// Both families: the first from the start, the other after its head start (or at once when
// the first has failed); the first connection wins.
awaitable<result<tcp::socket>> race_families(std::vector<tcp::endpoint> primary,
                                             std::vector<tcp::endpoint> fallback,
                                             clock::time_point deadline,
                                             const dial_settings& settings) {
  auto ex = co_await asio::this_coro::executor;
  auto r = std::make_shared<race>(ex);
  r->go.expires_after(settings.fallback_delay);
  auto [order, e1, r1, e2, r2] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, dial_primary(r, std::move(primary), deadline, settings), asio::experimental::deferred),
          asio::co_spawn(ex, dial_fallback(r, std::move(fallback), deadline, settings), asio::experimental::deferred))
          .async_wait(
              [](std::exception_ptr, const result<tcp::socket>& res) {
                return res.ok() ? asio::cancellation_type::terminal : asio::cancellation_type::none;
              },
              asio::use_awaitable);
  if (r1.ok()) co_return std::move(r1);
  if (r2.ok()) co_return std::move(r2);
  co_return std::move(r1);  // both failed: the first family's error
}

std::optional<error> parse_port(const std::string& port, unsigned short& out) {
  const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), out);
  if (ec != std::errc() || ptr != port.data() + port.size()) return invalid_port(port);
  return std::nullopt;
}

std::optional<tcp::endpoint> literal_endpoint(const std::string& host, unsigned short port) {
  std::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, port);
}

// A host name: resolve, then the first family's addresses, with the other family raced
// against them when the resolver gave both.
awaitable<result<tcp::socket>> dial_resolved(const std::string& host, const std::string& port,
                                             clock::time_point deadline,
                                             const dial_settings& settings) {
  auto resolved = co_await resolve(host, port, deadline);
  if (!resolved) co_return std::move(resolved).err();
  std::vector<tcp::endpoint> primary, fallback;
  split_by_family(resolved.value(), [](const tcp::endpoint& ep) { return ep.address().is_v6(); },
                  primary, fallback);
  if (fallback.empty()) co_return co_await dial_serial(std::move(primary), deadline, settings);
  co_return co_await race_families(std::move(primary), std::move(fallback), deadline, settings);
}

}  // namespace

awaitable<result<tcp::socket>> dial(std::string host, std::string port,
                                    const dial_settings& settings) {
  const auto deadline = clock::now() + settings.timeout;
  unsigned short port_number = 0;
  if (auto err = parse_port(port, port_number)) co_return std::move(*err);
  // An address literal needs no resolver and has one family: one attempt, nothing to race.
  if (auto literal = literal_endpoint(host, port_number)) {
    std::vector<tcp::endpoint> only{*literal};  // named: GCC 12 mishandles a braced argument here
    co_return co_await dial_serial(std::move(only), deadline, settings);
  }
  co_return co_await dial_resolved(host, port, deadline, settings);
}

}  // namespace fanfetch::net

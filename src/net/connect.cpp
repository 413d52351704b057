#include "net/connect.hpp"

#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "net/dial_error.hpp"
#include "platform/socket_io.hpp"

namespace fanfetch::net {
namespace {

using asio::awaitable;
using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& ep) {
  return join_host_port(ep.address().to_string(), std::to_string(ep.port()));
}

void apply_socket_options(tcp::socket& s, const dial_settings& settings) {
  std::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  platform::set_keepalive_times(s.native_handle(), settings.keepalive_idle,
                                settings.keepalive_interval);
}

#ifndef _WIN32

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
// once and the attempt needs neither a timer nor a trip through the event loop. A refused or
// unreachable address fails here at once too.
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
#else
// On Windows a connection is made by ConnectEx through the completion port (Asio's
// async_connect), which reports its outcome by itself: nothing is settled at once.
std::optional<std::error_code> connect_at_once(tcp::socket& s, const tcp::endpoint& ep) {
  std::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) return ec;
  return std::nullopt;
}
#endif

// A connection being made on a socket whose handshake did not finish at once, and the deadline
// of the attempt. The deadline is a plain timer whose handler cancels the wait, rather than an
// awaited race of two operations: thousands of attempts may be in flight at once, and a race
// costs two extra coroutine frames per attempt.
struct pending_connect {
  pending_connect(tcp::socket s, const asio::any_io_executor& ex) : sock(std::move(s)), timer(ex) {}
  tcp::socket sock;
  tcp::endpoint ep;
  asio::steady_timer timer;
  bool timed_out = false;
  bool stopped = false;  // the other family has won the race

  void stop() {
    stopped = true;
    std::error_code ignored;
    sock.cancel(ignored);
    timer.cancel();
  }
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
#ifdef _WIN32
  std::tie(outcome) = co_await p->sock.async_connect(p->ep, use_tuple);
#else
  while (!outcome) {
    auto [ec] = co_await p->sock.async_wait(tcp::socket::wait_write, use_tuple);
    // Writable is only a hint; the poll tells whether the handshake is really over.
    outcome = ec ? std::optional(ec) : connect_outcome(p->sock);
  }
#endif
  p->timer.cancel();
  co_return *outcome;
}

// The state that the two families of one race share. Both run on the executor of the
// coroutine that started the race (the task's loop, run by one thread), so no two of them
// touch it at once.
struct race {
  race(const asio::any_io_executor& ex, const dial_settings& s) : settings(s), go(ex), decided(ex) {}

  // A copy: the losing family may still be winding down after the caller has gone on.
  dial_settings settings;
  asio::steady_timer go;       // the head start of the first family; cancelled when it fails
  asio::steady_timer decided;  // wakes the race's owner once there is a winner or none left
  std::shared_ptr<pending_connect> attempt[2];  // each family's attempt in progress
  std::optional<tcp::socket> winner;
  std::optional<error> failure[2];
  bool first_failed = false;
  bool over = false;  // a connection has been made: nothing new starts
  int running = 2;

  void finish(int family, result<tcp::socket> res) {
    --running;
    if (res.ok()) {
      if (!over) {  // a second connection made at the same moment is simply closed
        over = true;
        winner = std::move(res.value());
        if (auto& other = attempt[1 - family]) other->stop();
        go.cancel();
      }
    } else {
      failure[family] = std::move(res).err();
      if (family == 0) {
        first_failed = true;
        go.cancel();  // the other family starts at once
      }
    }
    if (over || running == 0) decided.cancel();
  }
};

// One family's addresses, one after another; the first error is the one reported. In a race
// (r set), the attempt in progress is left in the race so that the other family can stop it
// when it wins, and no attempt starts once the race is over.
awaitable<result<tcp::socket>> dial_serial(std::vector<tcp::endpoint> addrs,
                                           clock::time_point deadline,
                                           const dial_settings& settings, race* r, int family) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<error> first_error;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (r != nullptr && r->over) break;
    const auto& ep = addrs[i];
    const auto now = clock::now();
    if (now >= deadline) {
      if (!first_error) first_error = connect_timeout(endpoint_text(ep));
      break;
    }
    tcp::socket sock(ex);
    std::error_code ec;
    bool timed_out = false;
    bool stopped = false;
    if (auto at_once = connect_at_once(sock, ep)) {
      ec = *at_once;
    } else {
      auto p = std::make_shared<pending_connect>(std::move(sock), ex);
      p->ep = ep;
      p->timer.expires_at(attempt_deadline(now, deadline, addrs.size() - i, settings.min_attempt));
      if (r != nullptr) r->attempt[family] = p;
      ec = co_await finish_connect(p);
      if (r != nullptr) r->attempt[family].reset();
      timed_out = p->timed_out;
      stopped = p->stopped;
      sock = std::move(p->sock);
    }
    if (stopped) break;
    if (!ec) {
      apply_socket_options(sock, settings);
      co_return std::move(sock);
    }
    if (!first_error) {
      first_error =
          timed_out ? connect_timeout(endpoint_text(ep)) : connect_error(endpoint_text(ep), ec);
    }
  }
  // With no error of its own, the family was stopped by a winner, which is what gets reported.
  if (!first_error) co_return error("dial tcp: operation was canceled");
  co_return std::move(*first_error);
}

// One family of a race: the fallback family waits for its head start first (unless the
// first family has failed already, which may have happened before this coroutine ran).
awaitable<void> run_family(std::shared_ptr<race> r, int family, std::vector<tcp::endpoint> addrs,
                           clock::time_point deadline) {
  if (family == 1 && !r->first_failed && !r->over) co_await r->go.async_wait(use_tuple);
  result<tcp::socket> res;  // stays an error when the race was over before this family began
  if (!r->over) res = co_await dial_serial(std::move(addrs), deadline, r->settings, r.get(), family);
  r->finish(family, std::move(res));
}

// Both families, each as a coroutine of its own on this coroutine's executor, meeting in a
// shared race. (Kept free of parallel groups and of co_await inside conditions: GCC 12 built a
// broken frame for such a race, whose fallback family read uninitialised state.)
awaitable<result<tcp::socket>> race_families(std::vector<tcp::endpoint> primary,
                                             std::vector<tcp::endpoint> fallback,
                                             clock::time_point deadline,
                                             const dial_settings& settings) {
  auto ex = co_await asio::this_coro::executor;
  auto r = std::make_shared<race>(ex, settings);
  r->go.expires_after(settings.fallback_delay);
  r->decided.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(ex, run_family(r, 0, std::move(primary), deadline), asio::detached);
  asio::co_spawn(ex, run_family(r, 1, std::move(fallback), deadline), asio::detached);
  // Either family may have finished inside co_spawn already (a refused or a loopback address
  // is settled by connect() itself), so the state is looked at before every wait.
  while (!r->over && r->running > 0) co_await r->decided.async_wait(use_tuple);
  if (r->winner) co_return std::move(*r->winner);
  co_return std::move(*r->failure[0]);
}

}  // namespace

awaitable<result<tcp::socket>> connect_endpoints(std::vector<tcp::endpoint> addrs,
                                                 clock::time_point deadline,
                                                 const dial_settings& settings) {
  std::vector<tcp::endpoint> primary, fallback;
  split_by_family(addrs, [](const tcp::endpoint& ep) { return ep.address().is_v6(); }, primary,
                  fallback);
  if (fallback.empty()) {
    co_return co_await dial_serial(std::move(primary), deadline, settings, nullptr, 0);
  }
  co_return co_await race_families(std::move(primary), std::move(fallback), deadline, settings);
}

}  // namespace fanfetch::net

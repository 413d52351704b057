#include "http/connector.hpp"

#include <optional>

#include "http/client_error.hpp"
#include "net/dial.hpp"
#include "net/tcp_stream.hpp"
#include "platform/socket_io.hpp"
#include "proxy/open.hpp"
#include "tls/handshake.hpp"

namespace fanfetch::http {
namespace {

bool wanted_still(const dial_hooks& hooks) {
  return !hooks.still_wanted || hooks.still_wanted();
}

// Once the connection is up: whether the handshake is to follow. The round trip is the
// system's own estimate where it keeps one (the time the dial took also counts the event
// loop's queue, which a busy client makes long), else that time.
bool go_on(const dial_hooks& hooks, std::chrono::steady_clock::time_point began,
           std::optional<platform::socket_handle> socket) {
  if (!hooks.before_handshake) return true;
  std::chrono::steady_clock::duration rtt = std::chrono::steady_clock::now() - began;
  if (socket) {
    if (auto measured = platform::socket_round_trip(*socket)) rtt = *measured;
  }
  return hooks.before_handshake(rtt);
}

// A plain function rather than a coroutine around the handshake: thousands of handshakes may
// wait at once, and each coroutine in the chain holds a frame while they do. A handshake that
// stopped because no request waits for its connection any more was dropped.
result<opened_stream> secured(result<std::unique_ptr<tls::tls_stream>> handshake,
                              const dial_hooks& hooks) {
  if (!handshake) {
    if (!wanted_still(hooks)) return dial_dropped();
    return std::move(handshake).err();
  }
  std::string alpn = handshake.value()->alpn();
  return opened_stream{std::move(handshake.value()), std::move(alpn)};
}

}  // namespace

connector::connector(net::dial_settings dial, tls_settings tls)
    : dial_(std::move(dial)),
      tls_settings_(std::move(tls)),
      tls_(tls_settings_.alpn),
      proxy_tls_({"http/1.1"}) {}

// Each way of opening a stream is a coroutine of its own: thousands of connections may be
// opening at once, and a coroutine's frame holds the locals of every branch it has.
asio::awaitable<result<opened_stream>> connector::open(const request_facts& f, dial_hooks hooks) {
  if (f.route.via_proxy()) co_return co_await open_via_proxy(f, hooks);
  co_return co_await open_direct(f, hooks);
}

asio::awaitable<result<opened_stream>> connector::open_direct(const request_facts& f,
                                                              const dial_hooks& hooks) {
  const auto began = std::chrono::steady_clock::now();
  auto sock = co_await net::dial(f.dial_host, f.dial_port, dial_);
  if (!sock) co_return std::move(sock).err();
  if (!f.https())
    co_return opened_stream{std::make_unique<net::tcp_stream>(std::move(sock.value())), {}};
  // The handshake costs far more than the dial before it: a connection that no request waits
  // for any more stops here.
  const bool going_on = go_on(hooks, began, sock.value().native_handle());
  if (!going_on) co_return dial_dropped();
  auto handshake = co_await tls::handshake(tls_, std::move(sock.value()), f.dial_host,
                                           tls_settings_.handshake_timeout, hooks.still_wanted);
  co_return secured(std::move(handshake), hooks);
}

asio::awaitable<result<opened_stream>> connector::open_via_proxy(const request_facts& f,
                                                                 const dial_hooks& hooks) {
  const auto began = std::chrono::steady_clock::now();
  proxy::open_settings how;
  how.dial = dial_;
  how.proxy_tls = &proxy_tls_;
  how.tls_handshake_timeout = tls_settings_.handshake_timeout;
  auto through = co_await proxy::open(f.route, how);
  if (!through) co_return std::move(through).err();
  if (!f.https()) co_return opened_stream{proxy::as_stream(std::move(through.value())), {}};
  // Through a proxy the round trip to the origin is beyond what the socket can tell.
  const bool going_on = go_on(hooks, began, std::nullopt);
  if (!going_on) co_return dial_dropped();
  // TLS to the origin runs over the tunnel's own socket when the proxy was reached in plain
  // TCP, and inside the TLS to the proxy otherwise.
  if (auto* socket = std::get_if<asio::ip::tcp::socket>(&through.value())) {
    auto handshake = co_await tls::handshake(tls_, std::move(*socket), f.dial_host,
                                             tls_settings_.handshake_timeout, hooks.still_wanted);
    co_return secured(std::move(handshake), hooks);
  }
  auto handshake = co_await tls::handshake(
      tls_, std::get<std::unique_ptr<net::stream>>(std::move(through.value())), f.dial_host,
      tls_settings_.handshake_timeout, hooks.still_wanted);
  co_return secured(std::move(handshake), hooks);
}

}  // namespace fanfetch::http

#pragma once
// Opening a connection through a proxy: dial the proxy, TLS to it when it is an "https"
// proxy, then the SOCKS5 handshake or the CONNECT exchange that the route calls for.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <variant>

#include "base/result.hpp"
#include "net/dial.hpp"
#include "net/stream.hpp"
#include "proxy/route.hpp"
#include "tls/context.hpp"

namespace fanfetch::proxy {

struct open_settings {
  net::dial_settings dial;
  /// The TLS setup for "https" proxies, which are spoken to in HTTP/1.1 (ALPN "http/1.1").
  tls::context* proxy_tls = nullptr;
  std::chrono::milliseconds tls_handshake_timeout{10000};
  std::chrono::milliseconds connect_answer_timeout{60000};
};

/// What the way through a proxy ends in: the connection's own socket when the proxy was
/// reached in plain TCP (TLS to an origin then runs straight on it), or the TLS stream to the
/// proxy that everything else runs inside.
using proxied_connection = std::variant<asio::ip::tcp::socket, std::unique_ptr<net::stream>>;

/// The connection as a byte stream, for what runs over it without TLS of its own.
std::unique_ptr<net::stream> as_stream(proxied_connection p);

/// A connection through the route's proxy (r.via_proxy() must hold):
///   forward  the connection to the proxy itself;
///   socks5   the connection after the proxy has connected to the origin;
///   tunnel   the connection after the proxy has answered CONNECT with 200.
/// For "https" URLs the caller then runs TLS to the origin over it.
/// Failures to reach the proxy (dial, TLS) read "proxyconnect tcp: <cause>".
asio::awaitable<result<proxied_connection>> open(const route& r, const open_settings& settings);

}  // namespace fanfetch::proxy

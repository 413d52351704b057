#pragma once
// Opening a connection through a proxy: dial the proxy, TLS to it when it is an "https"
// proxy, then the SOCKS5 handshake or the CONNECT exchange that the route calls for.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "net/dial.hpp"
#include "net/stream.hpp"
#include "proxy/route.hpp"

namespace fanfetch::proxy {

/// TLS over a fresh connection to an "https" proxy, verifying the certificate against
/// `server_name`. The transport supplies it; without it "https" proxies are refused.
using secure_fn = std::function<asio::awaitable<result<std::unique_ptr<net::stream>>>(
    asio::ip::tcp::socket socket, std::string server_name)>;

struct open_settings {
  net::dial_settings dial;
  secure_fn secure_proxy{};  // empty: no TLS to proxies
  std::chrono::milliseconds connect_answer_timeout{60000};
};

/// A stream through the route's proxy (r.via_proxy() must hold):
///   forward  the connection to the proxy itself;
///   socks5   the connection after the proxy has connected to the origin;
///   tunnel   the connection after the proxy has answered CONNECT with 200.
/// For "https" URLs the caller then runs TLS to the origin over the returned stream. It is
/// a net::tcp_stream unless the proxy itself is an "https" one.
/// Failures to reach the proxy (dial, TLS) read "proxyconnect tcp: <cause>".
asio::awaitable<result<std::unique_ptr<net::stream>>> open(const route& r,
                                                           const open_settings& settings);

}  // namespace fanfetch::proxy

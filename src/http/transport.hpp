#pragma once
// One request and its response over a pooled or new connection: picks the connection,
// writes the request, reads the head, sets up the body, and retries once on a fresh
// connection when a reused one turns out to have been closed by the server.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "h2/registry.hpp"
#include "h2/send.hpp"
#include "http/pool.hpp"
#include "http/response.hpp"
#include "net/dial.hpp"
#include "proxy/route.hpp"
#include "proxy/settings.hpp"
#include "tls/context.hpp"
#include "tls/tls_stream.hpp"
#include "url/url.hpp"

namespace fanfetch::http {

struct tls_settings {
  std::chrono::milliseconds handshake_timeout{10000};  // after the TCP connection is up
  /// The application protocols offered by ALPN to origin servers, most preferred first. A
  /// proxy reached over TLS is offered "http/1.1" only: it is spoken to in HTTP/1.1.
  std::vector<std::string> alpn{"h2", "http/1.1"};
};

struct transport_settings {
  net::dial_settings dial;
  tls_settings tls;
  pool_settings idle;
  h2::settings h2;
  std::size_t max_head_bytes = 10485760;
};

class transport {
 public:
  explicit transport(transport_settings settings);

  /// GET u with the given Referer (empty for none). The error's text is the bare cause.
  asio::awaitable<result<response>> round_trip(const url& u, std::string_view referer);

  pool& idle_pool() { return pool_; }

 private:
  /// A stream that has been opened to the origin or through the route's proxy, with TLS to
  /// the origin for "https" URLs, and the protocol the origin chose by ALPN (empty: none).
  struct opened {
    std::unique_ptr<net::stream> stream;
    std::string alpn;
  };
  asio::awaitable<result<opened>> open_stream(const url& u, const proxy::route& route);
  asio::awaitable<result<opened>> open_via_proxy(const url& u, const proxy::route& route);
  /// TLS to the origin over a fresh socket or inside a stream (Wire: asio::ip::tcp::socket or
  /// std::unique_ptr<net::stream>).
  template <class Wire>
  asio::awaitable<result<opened>> secure_origin(Wire wire, std::string host);
  /// A new HTTP/1.1 connection for the pool key.
  asio::awaitable<result<std::unique_ptr<http1::connection>>> connect(const url& u,
                                                                     const std::string& key,
                                                                     const proxy::route& route);
  /// A new connection for the HTTP/2 code, which keeps it when the origin chose "h2".
  asio::awaitable<result<h2::dialed>> dial_for_h2(const url& u, const proxy::route& route);
  /// The TLS handshake over a fresh connection, within the handshake time limit.
  template <class Wire>
  asio::awaitable<result<std::unique_ptr<tls::tls_stream>>> secure(tls::context& ctx, Wire wire,
                                                                  std::string host);
  /// TLS to an "https" proxy, as the proxy code asks for it.
  asio::awaitable<result<std::unique_ptr<net::stream>>> secure_proxy(asio::ip::tcp::socket socket,
                                                                     std::string host);
  /// The HTTP/1.1 exchange: an idle connection for the key or a new one, retried once on a
  /// new connection when an idle one turns out to have been closed by the server.
  /// An https request: over HTTP/2 when the origin speaks it, else as round_trip_http1.
  asio::awaitable<result<response>> round_trip_https(const url& u, const proxy::route& route,
                                                     const std::string& key,
                                                     std::string_view referer);
  asio::awaitable<result<response>> round_trip_http1(const url& u, const proxy::route& route,
                                                     const std::string& key,
                                                     std::string request);
  result<response> make_response(std::unique_ptr<http1::connection> conn,
                                 http1::response_head head);

  transport_settings settings_;
  tls::context tls_;        // for origins: one SSL_CTX for all, set up at the first https URL
  tls::context proxy_tls_;  // for "https" proxies, which are spoken to in HTTP/1.1
  pool pool_;
  h2::registry h2_;  // open HTTP/2 connections, shared by every task
  proxy::environment_settings proxies_;  // read from the environment at the first request
};

}  // namespace fanfetch::http

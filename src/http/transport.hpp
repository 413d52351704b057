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
#include "http/pool.hpp"
#include "http/response.hpp"
#include "net/dial.hpp"
#include "tls/context.hpp"
#include "tls/tls_stream.hpp"
#include "url/url.hpp"

namespace fanfetch::http {

struct tls_settings {
  std::chrono::milliseconds handshake_timeout{10000};  // after the TCP connection is up
  /// The application protocols offered by ALPN, most preferred first. HTTP/1.1 only for
  /// now; see transport::connect for where the server's choice is acted on.
  std::vector<std::string> alpn{"http/1.1"};
};

struct transport_settings {
  net::dial_settings dial;
  tls_settings tls;
  pool_settings idle;
  std::size_t max_head_bytes = 10485760;
};

class transport {
 public:
  explicit transport(transport_settings settings);

  /// GET u with the given Referer (empty for none). The error's text is the bare cause.
  asio::awaitable<result<response>> round_trip(const url& u, std::string_view referer);

  pool& idle_pool() { return pool_; }

 private:
  asio::awaitable<result<std::unique_ptr<http1::connection>>> connect(const url& u,
                                                                     const std::string& key);
  /// The TLS handshake over a fresh connection, within the handshake time limit.
  asio::awaitable<result<std::unique_ptr<tls::tls_stream>>> secure(asio::ip::tcp::socket socket,
                                                                  std::string host);
  result<response> make_response(std::unique_ptr<http1::connection> conn,
                                 http1::response_head head, const url& u);

  transport_settings settings_;
  tls::context tls_;  // one SSL_CTX for all connections, set up at the first https URL
  pool pool_;
};

}  // namespace fanfetch::http

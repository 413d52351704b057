#pragma once
// One request and its response, dispatched by protocol: an https origin that speaks HTTP/2
// shares one connection among many requests; otherwise an HTTP/1.1 connection from the idle
// pool or a new one, with one retry on a new connection when a reused one turns out to have
// been closed by the server. Opening connections is the connector's.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "h2/registry.hpp"
#include "h2/send.hpp"
#include "h2/settings.hpp"
#include "http/connector.hpp"
#include "http/pool.hpp"
#include "http/request_facts.hpp"
#include "http/response.hpp"
#include "net/dial_settings.hpp"
#include "net/stream.hpp"
#include "proxy/settings.hpp"
#include "url/url.hpp"

namespace fanfetch::http {

struct transport_settings {
  net::dial_settings dial;
  tls_settings tls;
  pool_settings idle;
  h2::settings h2;
  std::size_t max_head_bytes = 10485760;
};

class transport {
 public:
  /// Idle connections are closed by a timer on ex's event loop.
  transport(asio::any_io_executor ex, transport_settings settings);

  /// GET u with the given Referer (empty for none). The error's text is the bare cause.
  asio::awaitable<result<response>> round_trip(const url& u, std::string_view referer);

 private:
  /// The facts of a request for u: its route (direct or through a proxy), what is dialled and
  /// sent; or why it cannot be made.
  result<request_facts> facts_for_request(const url& u);
  /// An https request: over HTTP/2 when the origin speaks it, else as round_trip_http1. The
  /// HTTP/2 code says when this task must dial; the dial is made here, and the stream handed
  /// to it when the origin chose "h2".
  asio::awaitable<result<response>> round_trip_https(request_facts f, std::string_view referer);
  /// The HTTP/1.1 exchange: on `opened` when given (a connection just made), else an idle
  /// connection for the key or a new one, retried once on a new connection when an idle one
  /// turns out to have been closed by the server.
  asio::awaitable<result<response>> round_trip_http1(
      std::unique_ptr<request_facts> f, std::string_view referer,
      std::unique_ptr<http1::connection> opened = nullptr);
  /// A new HTTP/1.1 connection for the request's pool key.
  asio::awaitable<result<std::unique_ptr<http1::connection>>> connect_http1(const request_facts& f);
  result<response> make_response(std::unique_ptr<http1::connection> conn,
                                 message::response_head head);

  transport_settings settings_;
  connector connector_;
  pool pool_;
  h2::registry h2_;                      // open HTTP/2 connections, shared by every task
  proxy::environment_settings proxies_;  // read from the environment at the first request
};

}  // namespace fanfetch::http

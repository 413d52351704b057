#include "http/transport.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "http/client_error.hpp"
#include "http/gzip_body.hpp"
#include "http1/body_reader.hpp"
#include "http1/request_writer.hpp"
#include "net/tcp_stream.hpp"
#include "proxy/open.hpp"
#include "text/base64.hpp"
#include "text/quote.hpp"
#include "tls/handshake.hpp"
#include "url/host.hpp"

namespace fanfetch::http {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

bool retryable(const error& err) {
  return err.kind == error_kind::eof_before_response || err.kind == error_kind::io_before_response;
}

std::string authorization_for(const url& u) {
  if (!u.user) return {};
  return "Basic " + base64_encode(u.user->username + ":" + u.user->password);
}

// Wraps a body labelled with the single coding "gzip" in a decoder. The length and coding on
// the wire then no longer describe the body, so they are dropped.
void decode_gzip(http1::response_head& head, std::unique_ptr<body>& b) {
  if (!is_gzip_encoded(head)) return;
  head.headers.erase("Content-Encoding");
  head.headers.erase("Content-Length");
  b = std::make_unique<gzip_body>(std::move(b));
}

std::string http1_request(const url& u, const proxy::route& route, std::string_view referer) {
  return http1::write_request({.target = route.request_target(u),
                               .host = host_header_value(u),
                               .authorization = authorization_for(u),
                               .referer = referer,
                               .proxy_authorization = route.proxy_authorization()});
}

response from_h2(h2::response r) {
  response resp;
  resp.status = r.head.status;
  resp.body = std::move(r.body);
  if (r.head.status != 204 && r.head.status != 304) decode_gzip(r.head, resp.body);
  resp.head = std::move(r.head);
  return resp;
}

}  // namespace

transport::transport(transport_settings settings)
    : settings_(std::move(settings)),
      tls_(settings_.tls.alpn),
      proxy_tls_({"http/1.1"}),
      pool_(settings_.idle) {}

// Each way of opening a stream is a coroutine of its own: thousands of connections may be
// opening at once, and a coroutine's frame holds the locals of every branch it has.
asio::awaitable<result<transport::opened>> transport::open_stream(const url& u,
                                                                  const proxy::route& route) {
  if (route.via_proxy()) co_return co_await open_via_proxy(u, route);
  auto sock = co_await net::dial(dial_host(u), dial_port(u), settings_.dial);
  if (!sock) co_return std::move(sock).err();
  if (u.scheme == "http") {
    co_return opened{std::make_unique<net::tcp_stream>(std::move(sock.value())), {}};
  }
  co_return co_await secure_origin(std::move(sock.value()), dial_host(u));
}

asio::awaitable<result<transport::opened>> transport::open_via_proxy(const url& u,
                                                                     const proxy::route& route) {
  proxy::open_settings how;
  how.dial = settings_.dial;
  // Not a coroutine itself: it hands back the member coroutine's awaitable, so nothing
  // refers to the lambda once it has returned.
  how.secure_proxy = [this](asio::ip::tcp::socket s, std::string name) {
    return secure_proxy(std::move(s), std::move(name));
  };
  auto through = co_await proxy::open(route, how);
  if (!through) co_return std::move(through).err();
  if (u.scheme == "http") co_return opened{std::move(through.value()), {}};
  // TLS to the origin runs over the tunnel's own socket when the proxy was reached in plain
  // TCP, and inside the TLS to the proxy otherwise.
  if (auto* tcp = dynamic_cast<net::tcp_stream*>(through.value().get())) {
    co_return co_await secure_origin(std::move(tcp->socket()), dial_host(u));
  }
  co_return co_await secure_origin(std::move(through.value()), dial_host(u));
}

template <class Wire>
asio::awaitable<result<transport::opened>> transport::secure_origin(Wire wire, std::string host) {
  auto secured = co_await secure(tls_, std::move(wire), std::move(host));
  if (!secured) co_return std::move(secured).err();
  std::string alpn = secured.value()->alpn();
  co_return opened{std::move(secured.value()), std::move(alpn)};
}

asio::awaitable<result<std::unique_ptr<http1::connection>>> transport::connect(
    const url& u, const std::string& key, const proxy::route& route) {
  auto o = co_await open_stream(u, route);
  if (!o) co_return std::move(o).err();
  // Only a destination already known to speak HTTP/1.1 gets here, so a server that now
  // chooses another protocol is refused rather than spoken to in the wrong one.
  if (!o->alpn.empty() && o->alpn != "http/1.1") {
    o->stream->close();
    co_return unsupported_application_protocol(o->alpn);
  }
  co_return std::make_unique<http1::connection>(std::move(o->stream), key);
}

asio::awaitable<result<h2::dialed>> transport::dial_for_h2(const url& u,
                                                           const proxy::route& route) {
  auto o = co_await open_stream(u, route);
  if (!o) co_return std::move(o).err();
  const bool is_h2 = o->alpn == "h2";
  if (!is_h2 && !o->alpn.empty() && o->alpn != "http/1.1") {
    o->stream->close();
    co_return unsupported_application_protocol(o->alpn);
  }
  co_return h2::dialed{std::move(o->stream), is_h2};
}

template <class Wire>
asio::awaitable<result<std::unique_ptr<tls::tls_stream>>> transport::secure(tls::context& ctx,
                                                                           Wire wire,
                                                                           std::string host) {
  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_after(settings_.tls.handshake_timeout);
  auto outcome = co_await (tls::handshake(ctx, std::move(wire), std::move(host)) ||
                           limit.async_wait(use_tuple));
  if (outcome.index() == 1) co_return tls_handshake_timeout();
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<result<std::unique_ptr<net::stream>>> transport::secure_proxy(
    asio::ip::tcp::socket socket, std::string host) {
  auto secured = co_await secure(proxy_tls_, std::move(socket), std::move(host));
  if (!secured) co_return std::move(secured).err();
  co_return std::unique_ptr<net::stream>(std::move(secured.value()));
}

asio::awaitable<result<response>> transport::round_trip(const url& u, std::string_view referer) {
  if (u.scheme != "http" && u.scheme != "https") co_return unsupported_scheme(u.scheme);
  if (u.host.empty()) co_return no_host();

  auto route = proxy::choose_route(proxies_.get(), u);
  if (!route) co_return std::move(route).err();
  const std::string key =
      route->via_proxy() ? route->pool_key : u.scheme + "://" + dial_host(u) + ":" + dial_port(u);
  if (u.scheme == "https") co_return co_await round_trip_https(u, route.value(), key, referer);
  co_return co_await round_trip_http1(u, route.value(), key, http1_request(u, route.value(), referer));
}

asio::awaitable<result<response>> transport::round_trip_https(const url& u,
                                                              const proxy::route& route,
                                                              const std::string& key,
                                                              std::string_view referer) {
  // HTTP/2 when the origin chose it by ALPN: an open connection is shared, and tasks that
  // arrive together wait for one dial.
  const std::string target = route.request_target(u);
  const std::string host = host_header_value(u);
  const std::string authorization = authorization_for(u);
  const h2::request req{
      .authority = host, .path = target, .authorization = authorization, .referer = referer};
  auto via_h2 = co_await h2::send_request(
      h2_, key, req, [&] { return dial_for_h2(u, route); }, settings_.h2);
  if (!via_h2) co_return std::move(via_h2).err();
  if (via_h2->answer) co_return from_h2(std::move(*via_h2->answer));
  std::string request = http1_request(u, route, referer);
  if (via_h2->http1_stream) {
    // Just dialled, and the origin chose HTTP/1.1: a new connection, so no retry.
    auto conn = std::make_unique<http1::connection>(std::move(via_h2->http1_stream), key);
    auto head = co_await conn->exchange(request, settings_.max_head_bytes);
    if (!head) {
      conn->stream().close();
      co_return std::move(head).err();
    }
    co_return make_response(std::move(conn), std::move(head.value()));
  }
  // Known to speak HTTP/1.1: pooled connections as for "http".
  co_return co_await round_trip_http1(u, route, key, std::move(request));
}

asio::awaitable<result<response>> transport::round_trip_http1(const url& u,
                                                              const proxy::route& route,
                                                              const std::string& key,
                                                              std::string request) {
  // A pooled connection the server had already closed is tried once more on a new connection,
  // not on another idle one: those are likely to have been closed by the same server too.
  for (bool retried = false;; retried = true) {
    auto conn = retried ? nullptr : pool_.take(key);
    if (!conn) {
      auto fresh = co_await connect(u, key, route);
      if (!fresh) co_return std::move(fresh).err();
      conn = std::move(fresh.value());
    }
    auto head = co_await conn->exchange(request, settings_.max_head_bytes);
    if (!head) {
      conn->stream().close();
      if (conn->reused && !retried && retryable(head.err())) continue;
      co_return std::move(head).err();
    }
    co_return make_response(std::move(conn), std::move(head.value()));
  }
}

result<response> transport::make_response(std::unique_ptr<http1::connection> conn,
                                          http1::response_head head) {
  response resp;
  resp.status = head.status;

  // After 101 the connection speaks another protocol: never hand it to another request.
  const bool reusable = !http1::wants_close(head) && head.status != 101;
  const bool bodyless = (head.status >= 100 && head.status <= 199) || head.status == 204 ||
                        head.status == 304;
  auto give_back = [this](std::unique_ptr<http1::connection> c) { pool_.put(std::move(c)); };

  if (bodyless) {
    resp.body = std::make_unique<http1::body_reader>(std::move(conn), http1::framing::length, 0,
                                                     reusable, give_back);
  } else if (http1::is_chunked(head)) {
    resp.body = std::make_unique<http1::body_reader>(std::move(conn), http1::framing::chunked, 0,
                                                     reusable, give_back);
  } else {
    auto length = http1::content_length(head);
    if (!length) {
      conn->stream().close();
      return std::move(length).err();
    }
    if (length.value()) {
      resp.body = std::make_unique<http1::body_reader>(
          std::move(conn), http1::framing::length, *length.value(), reusable, give_back);
    } else {
      resp.body = std::make_unique<http1::body_reader>(
          std::move(conn), http1::framing::until_close, 0, false, give_back);
    }
  }
  if (!bodyless) decode_gzip(head, resp.body);
  resp.head = std::move(head);
  return resp;
}

}  // namespace fanfetch::http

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
#include "text/ascii.hpp"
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

}  // namespace

transport::transport(transport_settings settings)
    : settings_(std::move(settings)), tls_(settings_.tls.alpn), pool_(settings_.idle) {}

asio::awaitable<result<std::unique_ptr<http1::connection>>> transport::connect(
    const url& u, const std::string& key) {
  auto sock = co_await net::dial(dial_host(u), dial_port(u), settings_.dial);
  if (!sock) co_return std::move(sock).err();
  if (u.scheme == "http") {
    co_return std::make_unique<http1::connection>(
        std::make_unique<net::tcp_stream>(std::move(sock.value())), key);
  }

  auto secured = co_await secure(std::move(sock.value()), dial_host(u));
  if (!secured) co_return std::move(secured).err();
  std::unique_ptr<tls::tls_stream> stream = std::move(secured.value());
  // The protocol the server chose by ALPN decides which code speaks on the connection, and
  // this is the one place that looks at it. Only "http/1.1" is offered today, so it or no
  // choice at all is what comes back; once "h2" is offered as well, a choice of "h2" is
  // handed to the HTTP/2 code here.
  const std::string& protocol = stream->alpn();
  if (!protocol.empty() && protocol != "http/1.1") {
    stream->close();
    co_return error("http: server selected unsupported application protocol " + quote(protocol));
  }
  co_return std::make_unique<http1::connection>(std::move(stream), key);
}

asio::awaitable<result<std::unique_ptr<tls::tls_stream>>> transport::secure(
    asio::ip::tcp::socket socket, std::string host) {
  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_after(settings_.tls.handshake_timeout);
  auto outcome = co_await (tls::handshake(tls_, std::move(socket), std::move(host)) ||
                           limit.async_wait(use_tuple));
  if (outcome.index() == 1) co_return tls_handshake_timeout();
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<result<response>> transport::round_trip(const url& u, std::string_view referer) {
  if (u.scheme != "http" && u.scheme != "https") co_return unsupported_scheme(u.scheme);
  if (u.host.empty()) co_return no_host();

  const std::string target = u.request_uri();
  const std::string host = host_header_value(u);
  const std::string authorization = authorization_for(u);
  const std::string request = http1::write_request(
      {.target = target,
       .host = host,
       .authorization = authorization,
       .referer = referer,
       .proxy_authorization = {}});
  const std::string key = u.scheme + "://" + dial_host(u) + ":" + dial_port(u);

  for (;;) {
    auto conn = pool_.take(key);
    if (!conn) {
      auto fresh = co_await connect(u, key);
      if (!fresh) co_return std::move(fresh).err();
      conn = std::move(fresh.value());
    }
    auto head = co_await conn->exchange(request, settings_.max_head_bytes);
    if (!head) {
      conn->stream().close();
      // A pooled connection the server had already closed: send again on another one.
      if (conn->reused && retryable(head.err())) continue;
      co_return std::move(head).err();
    }
    co_return make_response(std::move(conn), std::move(head.value()), u);
  }
}

result<response> transport::make_response(std::unique_ptr<http1::connection> conn,
                                          http1::response_head head, const url& u) {
  response resp;
  resp.status = head.status;
  resp.request_url = u;

  const bool reusable = !http1::wants_close(head);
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
  if (!bodyless && is_gzip_encoded(head)) {
    // Decoded on the fly: the length and coding on the wire no longer describe the body.
    std::erase_if(head.headers, [](const http1::header_field& f) {
      return iequals(f.name, "Content-Encoding") ||
             iequals(f.name, "Content-Length");
    });
    resp.body = std::make_unique<gzip_body>(std::move(resp.body));
  }
  resp.head = std::move(head);
  return resp;
}

}  // namespace fanfetch::http

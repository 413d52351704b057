#include "http/transport.hpp"

#include "http/client_error.hpp"
#include "http/gzip_body.hpp"
#include "http1/body_reader.hpp"
#include "http1/request_writer.hpp"
#include "net/tcp_stream.hpp"
#include "proxy/open.hpp"
#include "text/ascii.hpp"
#include "text/base64.hpp"
#include "url/host.hpp"

namespace fanfetch::http {
namespace {

bool retryable(const error& err) {
  return err.kind == error_kind::eof_before_response || err.kind == error_kind::io_before_response;
}

std::string authorization_for(const url& u) {
  if (!u.user) return {};
  return "Basic " + base64_encode(u.user->username + ":" + u.user->password);
}

}  // namespace

transport::transport(transport_settings settings)
    : settings_(std::move(settings)), pool_(settings_.idle) {}

asio::awaitable<result<std::unique_ptr<http1::connection>>> transport::connect(
    const url& u, const std::string& key, const proxy::route& route) {
  if (route.via_proxy()) {
    // For "https" URLs TLS to the origin runs over this stream; TLS to "https" proxies
    // plugs in as proxy::open_settings::secure_proxy.
    proxy::open_settings how;
    how.dial = settings_.dial;
    auto through = co_await proxy::open(route, how);
    if (!through) co_return std::move(through).err();
    co_return std::make_unique<http1::connection>(std::move(through.value()), key);
  }
  auto sock = co_await net::dial(dial_host(u), dial_port(u), settings_.dial);
  if (!sock) co_return std::move(sock).err();
  co_return std::make_unique<http1::connection>(
      std::make_unique<net::tcp_stream>(std::move(sock.value())), key);
}

asio::awaitable<result<response>> transport::round_trip(const url& u, std::string_view referer) {
  if (u.scheme != "http" && u.scheme != "https") co_return unsupported_scheme(u.scheme);
  if (u.host.empty()) co_return no_host();
  if (u.scheme == "https") co_return error("http: https is not supported yet");

  auto route = proxy::choose_route(proxies_.get(), u);
  if (!route) co_return std::move(route).err();
  const std::string target = route->request_target(u);
  const std::string host = host_header_value(u);
  const std::string authorization = authorization_for(u);
  const std::string request = http1::write_request(
      {.target = target,
       .host = host,
       .authorization = authorization,
       .referer = referer,
       .proxy_authorization = route->proxy_authorization()});
  const std::string key =
      route->via_proxy() ? route->pool_key : u.scheme + "://" + dial_host(u) + ":" + dial_port(u);

  // A pooled connection the server had already closed is tried once more on a new connection,
  // not on another idle one: those are likely to have been closed by the same server too.
  for (bool retried = false;; retried = true) {
    auto conn = retried ? nullptr : pool_.take(key);
    if (!conn) {
      auto fresh = co_await connect(u, key, route.value());
      if (!fresh) co_return std::move(fresh).err();
      conn = std::move(fresh.value());
    }
    auto head = co_await conn->exchange(request, settings_.max_head_bytes);
    if (!head) {
      conn->stream().close();
      if (conn->reused && !retried && retryable(head.err())) continue;
      co_return std::move(head).err();
    }
    co_return make_response(std::move(conn), std::move(head.value()), u);
  }
}

result<response> transport::make_response(std::unique_ptr<http1::connection> conn,
                                          http1::response_head head, const url& /*u*/) {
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

#include "http/transport.hpp"

#include <variant>

#include "http/client_error.hpp"
#include "http/gzip_body.hpp"
#include "http1/body_reader.hpp"
#include "http1/request_writer.hpp"

namespace fanfetch::http {
namespace {

// Wraps a body labelled with the single coding "gzip" in a decoder. The length and coding on
// the wire then no longer describe the body, so they are dropped.
void decode_gzip(message::response_head& head, std::unique_ptr<message::body>& b) {
  if (!is_gzip_encoded(head)) return;
  head.headers.erase("Content-Encoding");
  head.headers.erase("Content-Length");
  b = std::make_unique<gzip_body>(std::move(b));
}

std::string http1_request(const request_facts& f, std::string_view referer) {
  return http1::write_request({.target = f.target,
                               .host = f.host_value,
                               .authorization = f.authorization,
                               .referer = referer,
                               .proxy_authorization = f.route.proxy_authorization()});
}

// A request that cannot be made: its error, as the awaitable round_trip returns.
asio::awaitable<result<response>> failed(error e) {
  co_return e;
}

// A failed step of an HTTP/1.1 exchange ends its connection. Whether the request goes out
// again on a new one: once, when the connection came from the idle pool and the server
// seems to have closed it before answering.
bool retry_on_new_connection(http1::connection& conn, const error& e, bool retried) {
  conn.stream().close();
  return conn.reused && !retried && e.lost_on_reused_connection();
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

transport::transport(asio::any_io_executor ex, transport_settings settings)
    : settings_(std::move(settings)),
      connector_(settings_.dial, settings_.tls),
      pool_(std::move(ex), settings_.idle) {}

asio::awaitable<result<std::unique_ptr<http1::connection>>> transport::connect_http1(
    const request_facts& f) {
  auto o = co_await connector_.open(f);
  if (!o) co_return std::move(o).err();
  // Only a destination already known to speak HTTP/1.1 gets here, so a server that now
  // chooses another protocol is refused rather than spoken to in the wrong one.
  if (!o->alpn.empty() && o->alpn != "http/1.1") {
    o->stream->close();
    co_return unsupported_application_protocol(o->alpn);
  }
  co_return std::make_unique<http1::connection>(std::move(o->stream), f.pool_key);
}

// Not a coroutine: the checks and the choice of route and protocol are plain calls, and the
// request's facts move into the coroutine that waits for the answer, so a waiting request
// keeps one frame less (thousands may be waiting at once).
asio::awaitable<result<response>> transport::round_trip(const url& u, std::string_view referer) {
  auto f = facts_for_request(u);
  if (!f) return failed(std::move(f).err());
  // An https origin known to speak HTTP/1.1 goes the HTTP/1.1 way at once.
  if (f->https() && !h2_.known_http1(f->pool_key)) {
    return round_trip_https(std::move(f.value()), referer);
  }
  return round_trip_http1(std::make_unique<request_facts>(std::move(f.value())), referer);
}

result<request_facts> transport::facts_for_request(const url& u) {
  if (u.scheme != "http" && u.scheme != "https") return unsupported_scheme(u.scheme);
  if (u.host.empty()) return no_host();
  auto route = proxy::choose_route(proxies_.get(), u);
  if (!route) return std::move(route).err();
  return facts_for(u, std::move(route.value()));
}

asio::awaitable<result<response>> transport::round_trip_https(request_facts f,
                                                              std::string_view referer) {
  // HTTP/2 when the origin chose it by ALPN: an open connection is shared, and tasks that
  // arrive together wait for one dial, which the sender asks of one of them.
  const h2::request req{.authority = f.host_value,
                        .path = f.target,
                        .authorization = f.authorization,
                        .referer = referer};
  h2::sender send(h2_, f.pool_key, req, settings_.h2);
  auto next = co_await send.start();
  while (auto* dial = std::get_if<h2::sender::must_dial>(&next)) {
    // A failed dial drops *dial: the tasks that waited for it dial on their own.
    auto o = co_await connector_.open(f);
    if (!o) co_return std::move(o).err();
    if (o->alpn == "h2") {
      next = co_await send.send_on(std::move(*dial), std::move(o->stream));
      continue;
    }
    if (!o->alpn.empty() && o->alpn != "http/1.1") {
      o->stream->close();
      co_return unsupported_application_protocol(o->alpn);
    }
    dial->speaks_http1();
    // A new connection, so nothing is retried.
    co_return co_await round_trip_http1(
        std::make_unique<request_facts>(f), referer,
        std::make_unique<http1::connection>(std::move(o->stream), f.pool_key));
  }
  if (std::holds_alternative<h2::sender::known_http1>(next)) {
    // Known to speak HTTP/1.1: pooled connections as for "http". A copy of the facts: the
    // sender still refers to these.
    co_return co_await round_trip_http1(std::make_unique<request_facts>(f), referer);
  }
  auto& answer = std::get<result<h2::response>>(next);
  if (!answer) co_return std::move(answer).err();
  co_return from_h2(std::move(answer.value()));
}

// What a request waits with is kept small: the request's text is a temporary, gone once
// written, and the facts are let go of as well unless a retry may still need them; the wait
// itself keeps no frame but the stream's.
asio::awaitable<result<response>> transport::round_trip_http1(
    std::unique_ptr<request_facts> f, std::string_view referer,
    std::unique_ptr<http1::connection> opened) {
  // A pooled connection the server had already closed is tried once more on a new connection,
  // not on another idle one: those are likely to have been closed by the same server too.
  for (bool retried = false;; retried = true) {
    auto conn = opened ? std::move(opened) : retried ? nullptr : pool_.take(f->pool_key);
    if (!conn) {
      auto fresh = co_await connect_http1(*f);
      if (!fresh) co_return std::move(fresh).err();
      conn = std::move(fresh.value());
    }
    auto sent = co_await conn->send(http1_request(*f, referer));
    if (!sent) {
      if (retry_on_new_connection(*conn, sent.err(), retried)) continue;
      co_return std::move(sent).err();
    }
    // Only a request on a reused connection may go out again.
    if (!conn->reused) f.reset();
    auto [waited] = co_await conn->wait_for_answer();
    auto head = co_await conn->receive_head(waited, settings_.max_head_bytes);
    if (!head) {
      if (retry_on_new_connection(*conn, head.err(), retried)) continue;
      co_return std::move(head).err();
    }
    co_return make_response(std::move(conn), std::move(head.value()));
  }
}

result<response> transport::make_response(std::unique_ptr<http1::connection> conn,
                                          message::response_head head) {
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

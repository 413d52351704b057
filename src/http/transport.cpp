#include "http/transport.hpp"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <optional>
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
  if (message::has_no_body(head.status) || !is_gzip_encoded(head)) return;
  head.headers.erase("Content-Encoding");
  head.headers.erase("Content-Length");
  b = std::make_unique<gzip_body>(std::move(b));
}

// The proxy's login goes only on HTTP/1.1 to a forward proxy; HTTP/2 is never spoken to one.
message::request_fields fields_of(const request_facts& f, std::string_view referer,
                                  std::string_view proxy_authorization = {}) {
  return {.target = f.target,
          .host = f.host_value,
          .authorization = f.authorization,
          .referer = referer,
          .proxy_authorization = proxy_authorization};
}

bool on_same_loop(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

// A request that cannot be made: its error, as the awaitable round_trip returns.
asio::awaitable<result<response>> failed(error e) {
  co_return e;
}

// Not a coroutine: the request's text is made here and moved into the send, so that the
// frame that goes on to wait for the answer holds none of it.
asio::awaitable<result<void>> send_http1(http1::connection& conn, const request_facts& f,
                                         std::string_view referer) {
  return conn.send(http1::write_request(fields_of(f, referer, f.route.proxy_authorization())));
}

response make_response(message::response_head head, std::unique_ptr<message::body> body) {
  response resp;
  resp.status = head.status;
  resp.body = std::move(body);
  decode_gzip(head, resp.body);
  resp.head = std::move(head);
  return resp;
}

}  // namespace

transport::transport(asio::any_io_executor ex, transport_settings settings)
    : transport(std::vector<asio::any_io_executor>{std::move(ex)}, std::move(settings)) {}

transport::transport(std::vector<asio::any_io_executor> loops, transport_settings settings)
    : settings_(std::move(settings)),
      connector_(settings_.dial, settings_.tls),
      pool_(std::move(loops), settings_.idle, settings_.h2,
            [this](const request_facts& f, dial_hooks hooks) {
              return connector_.open(f, std::move(hooks));
            }) {}

// Not a coroutine: the checks and the choice of route are plain calls, and the request's facts
// move into the coroutine that waits for the answer.
asio::awaitable<result<response>> transport::round_trip(const url& u, std::string_view referer,
                                                        move_hint* move) {
  auto f = facts_for_request(u);
  if (!f) return failed(std::move(f).err());
  return exchange(std::make_unique<request_facts>(std::move(f.value())), referer, move);
}

result<request_facts> transport::facts_for_request(const url& u) {
  if (u.scheme != "http" && u.scheme != "https") return unsupported_scheme(u.scheme);
  if (u.host.empty()) return no_host();
  auto route = proxy::choose_route(proxies_.get(), u);
  if (!route) return std::move(route).err();
  return facts_for(u, std::move(route.value()));
}

// One frame for the HTTP/1.1 exchange, retry and choice of protocol, and it awaits the
// socket's wait itself: a request waiting for its answer keeps this frame and the caller's
// only (thousands may wait at once; bench wait1s).
asio::awaitable<result<response>> transport::exchange(std::unique_ptr<request_facts> f,
                                                      std::string_view referer, move_hint* move) {
  h2::resend_policy h2_resend(settings_.h2);
  reuse r = reuse::idle_or_new;
  const auto here = co_await asio::this_coro::executor;
  for (;;) {
    auto leased = co_await pool_.acquire(*f, r);
    if (!leased) co_return std::move(leased).err();

    if (auto* shared = std::get_if<std::shared_ptr<h2::connection>>(&leased.value())) {
      if (move && !on_same_loop((*shared)->loop(), here)) {
        move->to = (*shared)->loop();
        co_return error("moved to the connection's event loop");
      }
      // Only before anything was sent: a request sent again after a refusal stays, as its
      // task would start over with its tries counted afresh.
      move = nullptr;
      auto answer = co_await round_trip_h2(std::move(*shared), *f, referer, h2_resend);
      if (answer) co_return std::move(*answer);
      continue;
    }

    move = nullptr;
    auto conn = std::get<std::unique_ptr<http1::connection>>(std::move(leased.value()));
    const bool reused = conn->reused;
    // Bytes or an end that came while the connection sat idle belong to no request: read as
    // this one's answer, they would let a server (or, through a proxy, any origin behind it)
    // answer for a URL it was never asked. Looked at as late as can be, just before the
    // request goes out; such a connection is closed and another one taken.
    if (reused && !conn->stream().quiet()) {
      conn->stream().close();
      continue;
    }
    // A pooled connection the server had already closed: once more, on a new connection.
    auto once_more = [&](const error& e) {
      conn->stream().close();
      if (!reused || r != reuse::idle_or_new || !e.lost_on_reused_connection()) return false;
      r = reuse::new_only;
      return true;
    };

    // The facts are let go of once the request is written, unless a retry may still need them.
    auto sent = co_await send_http1(*conn, *f, referer);
    if (!sent) {
      if (once_more(sent.err())) continue;
      co_return std::move(sent).err();
    }
    if (!reused) f.reset();
    const auto written = std::chrono::steady_clock::now();
    auto waited = co_await conn->wait_for_answer();
    conn->answer_wait = std::chrono::steady_clock::now() - written;
    auto head = co_await conn->receive_head(waited, settings_.max_head_bytes);
    if (!head) {
      if (once_more(head.err())) continue;
      co_return std::move(head).err();
    }
    auto give_back = [this](std::unique_ptr<http1::connection> c) { pool_.put(std::move(c)); };
    auto body = http1::response_body(std::move(conn), head.value(), std::move(give_back));
    if (!body) co_return std::move(body).err();
    co_return make_response(std::move(head.value()), std::move(body.value()));
  }
}

// The answer, or nothing when the request is to be sent again (on a connection acquired anew).
asio::awaitable<std::optional<result<response>>> transport::round_trip_h2(
    std::shared_ptr<h2::connection> conn, const request_facts& f, std::string_view referer,
    h2::resend_policy& resend) {
  bool rotated = false;
  auto answer = co_await conn->round_trip(fields_of(f, referer), &rotated);
  if (answer) co_return make_response(std::move(answer->head), std::move(answer->body));
  const bool again = co_await resend.again(answer.err(), rotated);
  if (again) co_return std::nullopt;
  co_return std::move(answer).err();
}

}  // namespace fanfetch::http

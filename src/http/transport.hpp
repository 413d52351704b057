#pragma once
// One request and its response: ask the origin pool for a connection, then speak the protocol
// of what it gave. HTTP/2 shares one connection among many requests and sends again what the
// server did not process; HTTP/1.1 has the connection to itself, and a request that finds a
// pooled connection closed by the server goes out once more on a new one.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "h2/resend.hpp"
#include "h2/settings.hpp"
#include "http/connector.hpp"
#include "http/origin_pool.hpp"
#include "http/request_facts.hpp"
#include "http/response.hpp"
#include "message/limits.hpp"
#include "net/dial_settings.hpp"
#include "proxy/settings.hpp"
#include "url/url.hpp"

namespace fanfetch::http {

struct transport_settings {
  net::dial_settings dial;
  tls_settings tls;
  idle_settings idle;
  h2::settings h2;
  std::size_t max_head_bytes = message::max_head_bytes;
};

/// Given with a request that may move to another event loop before it is sent: set when the
/// request's origin has its HTTP/2 connection on a loop other than the request's, whose reads
/// would then have to wake the request across threads for every piece of the answer. The
/// request is not sent; the task starts over on `to` (its result is to be ignored).
struct move_hint {
  std::optional<asio::any_io_executor> to;
};

class transport {
 public:
  /// Idle connections are closed by a timer on ex's event loop.
  transport(asio::any_io_executor ex, transport_settings settings);
  /// For requests from several event loops, one executor each (see origin_pool).
  transport(std::vector<asio::any_io_executor> loops, transport_settings settings);

  /// GET u with the given Referer (empty for none). The error's text is the bare cause.
  asio::awaitable<result<response>> round_trip(const url& u, std::string_view referer,
                                               move_hint* move = nullptr);

 private:
  /// The facts of a request for u: its route (direct or through a proxy), what is dialled and
  /// sent; or why it cannot be made.
  result<request_facts> facts_for_request(const url& u);
  /// The request on connections from the pool, as often as its protocol lets it go out again.
  /// The facts are let go of once the request is written on a connection that will not be
  /// retried.
  asio::awaitable<result<response>> exchange(std::unique_ptr<request_facts> f,
                                             std::string_view referer, move_hint* move);
  /// The request on a shared HTTP/2 connection: its answer, or nullopt when `resend` says to
  /// send it again.
  asio::awaitable<std::optional<result<response>>> round_trip_h2(
      std::shared_ptr<h2::connection> conn, const request_facts& f, std::string_view referer,
      h2::resend_policy& resend);

  transport_settings settings_;
  connector connector_;
  origin_pool pool_;
  proxy::environment_settings proxies_;  // read from the environment at the first request
};

}  // namespace fanfetch::http

#pragma once
// One request and its response over a pooled or new connection: picks the connection,
// writes the request, reads the head, sets up the body, and retries once on a fresh
// connection when a reused one turns out to have been closed by the server.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/pool.hpp"
#include "http/response.hpp"
#include "net/dial.hpp"
#include "proxy/route.hpp"
#include "proxy/settings.hpp"
#include "url/url.hpp"

namespace fanfetch::http {

struct transport_settings {
  net::dial_settings dial;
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
                                                                     const std::string& key,
                                                                     const proxy::route& route);
  result<response> make_response(std::unique_ptr<http1::connection> conn,
                                 http1::response_head head, const url& u);

  transport_settings settings_;
  pool pool_;
  proxy::environment_settings proxies_;  // read from the environment at the first request
};

}  // namespace fanfetch::http

#include "proxy/connect_tunnel.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <array>

#include "base/eof.hpp"
#include "http1/head_parser.hpp"
#include "http1/head_reader.hpp"
#include "net/within.hpp"
#include "proxy/proxy_error.hpp"

namespace fanfetch::proxy {
namespace {

asio::awaitable<result<void>> exchange(net::stream& s, std::string request,
                                       std::size_t max_head_bytes) {
  auto [wec, written] = co_await s.write_all(asio::buffer(request));
  if (wec) co_return s.write_error(wec);

  std::string buf;
  http1::head_reader reader(max_head_bytes);
  std::array<char, 1024> chunk;
  for (;;) {
    auto [ec, n] = co_await s.read_some(asio::buffer(chunk));
    buf.append(chunk.data(), n);
    if (ec) {
      if (ec != asio::error::eof) co_return s.read_error(ec);
      co_return buf.empty() ? eof() : unexpected_eof();
    }
    auto found = reader.find_end(buf);
    if (!found) co_return std::move(found).err();
    if (!*found) continue;
    const std::size_t head_end = **found;
    auto head = http1::parse_head(std::string_view(buf).substr(0, head_end));
    if (!head) co_return std::move(head).err();
    if (head->status != 200) co_return tunnel_refused(head->status, head->reason);
    if (buf.size() > head_end) co_return tunnel_early_data();
    co_return result<void>{};
  }
}

}  // namespace

std::string write_connect_request(std::string_view authority,
                                  std::string_view proxy_authorization) {
  std::string out;
  out.reserve(64 + 2 * authority.size() + proxy_authorization.size());
  out += "CONNECT ";
  out += authority;
  out += " HTTP/1.1\r\nHost: ";
  out += authority;
  out += "\r\n";
  if (!proxy_authorization.empty()) {
    out += "Proxy-Authorization: ";
    out += proxy_authorization;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

asio::awaitable<result<void>> connect_tunnel(net::stream& s, std::string authority,
                                             std::string proxy_authorization,
                                             tunnel_limits limits) {
  auto outcome = co_await net::within(
      limits.answer_timeout,
      exchange(s, write_connect_request(authority, proxy_authorization), limits.max_head_bytes));
  if (!outcome) co_return tunnel_timeout();
  co_return std::move(*outcome);
}

}  // namespace fanfetch::proxy

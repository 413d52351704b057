#include "proxy/open.hpp"

#include "net/tcp_stream.hpp"
#include "proxy/connect_tunnel.hpp"
#include "proxy/proxy_error.hpp"
#include "proxy/socks5.hpp"
#include "tls/handshake.hpp"

namespace fanfetch::proxy {

std::unique_ptr<net::stream> as_stream(proxied_connection p) {
  if (auto* socket = std::get_if<asio::ip::tcp::socket>(&p)) {
    return std::make_unique<net::tcp_stream>(std::move(*socket));
  }
  return std::get<std::unique_ptr<net::stream>>(std::move(p));
}

asio::awaitable<result<proxied_connection>> open(const route& r, const open_settings& settings) {
  const endpoint& p = *r.proxy;
  auto sock = co_await net::dial(p.host, p.port, settings.dial);
  if (!sock) co_return proxyconnect(sock.err());

  // TLS to an "https" proxy, or the plain connection, whose socket is handed back bare.
  std::unique_ptr<net::stream> secured;
  std::unique_ptr<net::tcp_stream> plain;
  if (p.scheme == "https") {
    auto handshake = co_await tls::handshake(*settings.proxy_tls, std::move(sock.value()),
                                             p.host, settings.tls_handshake_timeout);
    if (!handshake) co_return proxyconnect(handshake.err());
    secured = std::move(handshake.value());
  } else {
    plain = std::make_unique<net::tcp_stream>(std::move(sock.value()));
  }
  net::stream& s = secured ? *secured : static_cast<net::stream&>(*plain);

  result<void> opened;  // nothing to do for a forward or direct route
  switch (r.kind) {
    case route_kind::forward:
    case route_kind::direct:
      break;
    // Arguments are named locals: GCC 12 mishandles braced temporaries passed by value to
    // a coroutine (the parameter copy ends up destroyed twice).
    case route_kind::socks5: {
      socks5_request req;
      req.proxy = p.address();
      req.target_host = r.target_host;
      req.target_port = r.target_port;
      req.user = p.user;
      req.timeout = settings.dial.timeout;
      opened = co_await socks5_connect(s, std::move(req));
      break;
    }
    case route_kind::tunnel: {
      tunnel_limits limits;
      limits.answer_timeout = settings.connect_answer_timeout;
      opened = co_await connect_tunnel(s, r.target_address(), p.basic_credentials(), limits);
      break;
    }
  }
  if (!opened) {
    s.close();
    co_return std::move(opened).err();
  }
  if (secured) co_return proxied_connection{std::move(secured)};
  co_return proxied_connection{std::move(plain->socket())};
}

}  // namespace fanfetch::proxy

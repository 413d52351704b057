#include "proxy/open.hpp"

#include "net/tcp_stream.hpp"
#include "proxy/connect_tunnel.hpp"
#include "proxy/proxy_error.hpp"
#include "proxy/socks5.hpp"

namespace fanfetch::proxy {

asio::awaitable<result<std::unique_ptr<net::stream>>> open(const route& r,
                                                           const open_settings& settings) {
  const endpoint& p = *r.proxy;
  const bool tls_to_proxy = p.scheme == "https";
  if (tls_to_proxy && !settings.secure_proxy) co_return https_proxy_unsupported();

  auto sock = co_await net::dial(p.host, p.port, settings.dial);
  if (!sock) co_return proxyconnect(sock.err());

  std::unique_ptr<net::stream> s;
  if (tls_to_proxy) {
    auto secured = co_await settings.secure_proxy(std::move(sock.value()), p.host);
    if (!secured) co_return proxyconnect(secured.err());
    s = std::move(secured.value());
  } else {
    s = std::make_unique<net::tcp_stream>(std::move(sock.value()));
  }

  std::optional<error> err;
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
      err = co_await socks5_connect(*s, std::move(req));
      break;
    }
    case route_kind::tunnel: {
      tunnel_limits limits;
      limits.answer_timeout = settings.connect_answer_timeout;
      err = co_await connect_tunnel(*s, r.target_address(), p.basic_credentials(), limits);
      break;
    }
  }
  if (err) {
    s->close();
    co_return std::move(*err);
  }
  co_return s;
}

}  // namespace fanfetch::proxy

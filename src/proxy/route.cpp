#include "proxy/route.hpp"

#include "net/dial_error.hpp"
#include "proxy/proxy_error.hpp"
#include "url/host.hpp"

namespace fanfetch::proxy {

std::string route::target_address() const { return net::join_host_port(target_host, target_port); }

std::string route::request_target(const url& u) const {
  return kind == route_kind::forward ? absolute_target(u) : u.request_uri();
}

std::string route::proxy_authorization() const {
  return kind == route_kind::forward ? proxy->basic_credentials() : std::string();
}

result<route> choose_route(const settings& s, const url& u) {
  const proxy_setting* setting = nullptr;
  if (u.scheme == "http") {
    setting = &s.http;
    // Readable or not, the value may have come from a request's "Proxy:" header.
    if (s.http && s.cgi) return cgi_refusal();
  } else if (u.scheme == "https") {
    setting = &s.https;
  }

  route r;
  r.target_host = dial_host(u);
  r.target_port = dial_port(u);
  if (setting == nullptr || !*setting || always_direct(r.target_host) ||
      s.bypass.matches(r.target_host, r.target_port)) {
    return r;
  }
  // A proxy was asked for: going around it, for privacy's sake or because the direct way is
  // not allowed, would be worse than failing.
  if (!**setting) return (*setting)->err();

  const endpoint* p = &(*setting)->value();
  r.proxy = p;
  // The user name is part of the proxy's identity: SOCKS5 and CONNECT authenticate a whole
  // connection. Keys never leave the pool, and hold no password.
  const std::string proxy_id =
      p->scheme + "://" + (p->user ? p->user->username + "@" : "") + p->address();
  if (p->socks5()) {
    r.kind = route_kind::socks5;
    r.pool_key = "via " + proxy_id + " to " + u.scheme + "://" + r.target_address();
  } else if (u.scheme == "http") {
    r.kind = route_kind::forward;
    r.pool_key = "via " + proxy_id;
  } else {
    r.kind = route_kind::tunnel;
    r.pool_key = "via " + proxy_id + " to " + u.scheme + "://" + r.target_address();
  }
  return r;
}

std::string absolute_target(const url& u) {
  if (!u.opaque.empty()) return u.request_uri();
  return u.scheme + "://" + host_header_value(u) + u.request_uri();
}

}  // namespace fanfetch::proxy

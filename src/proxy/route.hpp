#pragma once
// How one request reaches its origin: directly, or through which kind of proxy.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "proxy/settings.hpp"
#include "url/url.hpp"

namespace fanfetch::proxy {

enum class route_kind {
  direct,
  forward,  // "http" URL through an http(s) proxy: absolute-form requests to the proxy
  tunnel,   // "https" URL through an http(s) proxy: CONNECT, then TLS to the origin inside
  socks5,   // either scheme through a socks5 or socks5h proxy; TLS to the origin inside for
            // "https"
};

struct route {
  route_kind kind = route_kind::direct;
  const endpoint* proxy = nullptr;  // into the settings the route was chosen from; null if direct
  std::string target_host;          // the origin as dialled (ASCII, no brackets)
  std::string target_port;
  /// Idle connections are shared by requests with the same key: per proxy for forwarded
  /// requests, per proxy and origin for tunnels. Empty for direct routes.
  std::string pool_key;

  bool via_proxy() const { return kind != route_kind::direct; }
  /// The request target for u on this route: absolute form when forwarded, else origin form.
  std::string request_target(const url& u) const;
  /// The Proxy-Authorization value of each request: set only when forwarding through a
  /// proxy whose URL has user information.
  std::string proxy_authorization() const;
  /// "host:port" of the origin, IPv6 in brackets: what SOCKS5 and CONNECT ask for.
  std::string target_address() const;
};

/// Chooses the route for u ("http" or "https", with a host). Fails in a CGI environment for
/// "http" URLs when an http proxy is set (usable or not), and for a URL whose scheme's proxy
/// setting cannot be used, unless the URL is one that goes direct anyway (loopback,
/// "localhost", NO_PROXY).
result<route> choose_route(const settings& s, const url& u);

/// The request target of a forwarded request: absolute form, scheme "://" host (the Host
/// header's value, port as written in the URL) path and query.
std::string absolute_target(const url& u);

}  // namespace fanfetch::proxy

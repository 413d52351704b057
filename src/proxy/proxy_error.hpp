#pragma once
// The texts of failures on the way through an HTTP proxy, built in one place (SOCKS5 has
// its own family in socks_error.hpp). None of them names the proxy's user or password.

#include <chrono>
#include <string_view>

#include "base/error.hpp"

namespace fanfetch::proxy {

/// A failure to reach the proxy itself: "proxyconnect tcp: " before the cause, e.g.
/// "proxyconnect tcp: dial tcp 127.0.0.1:9: connect: Connection refused".
error proxyconnect(const error& cause);

/// An HTTP proxy configured in a CGI environment, where the setting may come from a
/// request's "Proxy:" header.
error cgi_refusal();

/// A CONNECT answered with another status than 200: the reason phrase alone (e.g.
/// "Forbidden"), or "proxy refused CONNECT with status 403" when the phrase is empty.
error tunnel_refused(int status, std::string_view reason);

/// No complete answer to CONNECT within the time limit.
error tunnel_timeout();

/// Bytes arrived after the proxy's 200 answer, before anything was sent through the tunnel.
error tunnel_early_data();

}  // namespace fanfetch::proxy

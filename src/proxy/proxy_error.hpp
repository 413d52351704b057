#pragma once
// The texts of failures on the way through an HTTP proxy, built in one place (SOCKS5 has
// its own family in socks_error.hpp), and of proxy settings that cannot be used. None of
// them names the proxy's password.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace fanfetch::proxy {

/// A failure to reach the proxy itself: "proxyconnect tcp: " before the cause, e.g.
/// "proxyconnect tcp: dial tcp 127.0.0.1:9: connect: Connection refused".
error proxyconnect(const error& cause);

/// A proxy variable's value as the texts below show it, its password masked as "***". The
/// value may not parse, and a password with an unescaped '/', '?' or '#' must not leave its
/// end in view, so the scan is cruder than a URL's: the user information is everything
/// between "://" (or the start) and the value's last '@', its password what follows its
/// first ':'.
std::string masked_setting(std::string_view value);

/// The texts of a proxy variable whose value cannot be used, which every URL that it would
/// serve fails with: "proxy setting ", the variable's name as read, ": " and why, e.g.
///   proxy setting HTTP_PROXY: parse "http://127.0.0.1:abc": invalid port ":abc" after host
///   proxy setting https_proxy: invalid escape or character in user name or password of
///     "http://bob:***@127.0.0.1:3128"
///   proxy setting HTTPS_PROXY: no host in "socks5://:1080"
/// `masked_parse_error` is the URL parser's error for masked_setting(value): the parser
/// quotes what it finds at fault, which in the value itself may be part of the password.
error setting_unparsable(std::string_view variable, const error& masked_parse_error);
/// The value parses once its password is masked: its user information is at fault.
error setting_bad_user_information(std::string_view variable, std::string_view value);
error setting_without_host(std::string_view variable, std::string_view value);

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

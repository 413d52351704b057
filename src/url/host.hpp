#pragma once
// The host of a URL as it goes on the wire: the Host header value and the name to dial.

#include <string>
#include <string_view>

#include "url/url.hpp"

namespace fanfetch {

/// The ASCII form of a host name under the IDNA lookup rules of UTS #46; the name as
/// written when it is already ASCII or when the conversion fails.
std::string host_to_ascii(std::string_view name);

/// The Host header value: the URL's host in ASCII form, its port only when one is given
/// (a colon with an empty port is dropped), without an IPv6 zone.
std::string host_header_value(const url& u);

/// The host name to resolve and connect to (no brackets, ASCII form, zone kept).
std::string dial_host(const url& u);

/// The port to connect to: the URL's own, or 80 / 443 by scheme.
std::string dial_port(const url& u);

}  // namespace fanfetch

#pragma once
// The texts of the HTTP client's own failures, built in one place.

#include <string_view>

#include "base/error.hpp"

namespace fanfetch::http {

/// Where the URL of a failed GET came from: the user's argument is named whole; a URL that a
/// redirect supplied is a server's value, of which only shown_value_limit bytes are shown.
enum class url_source { argument, redirect };

/// `Get "<url>": <cause>`, the form of every failed GET after its URL has parsed. The URL is
/// shown with any password masked.
error wrap_get(std::string_view shown_url, url_source source, const error& cause);

error unsupported_scheme(std::string_view scheme);
error no_host();
error too_many_redirects();
/// `failed to parse Location header "<value>": <parse error>`, the value as sent with any
/// password masked, cut as every server's value.
error bad_location(std::string_view location, const error& parse_error);
error unsupported_application_protocol(std::string_view protocol);

/// A dial stopped because no request waits for its connection any more. Never shown: no
/// request gets it.
error dial_dropped();

}  // namespace fanfetch::http

#pragma once
// The texts of the HTTP client's own failures, built in one place.

#include <string_view>

#include "base/error.hpp"

namespace fanfetch::http {

/// `Get "<url>": <cause>`, the form of every failed GET after its URL has parsed. The URL is
/// shown with any password masked.
error wrap_get(std::string_view shown_url, const error& cause);

error unsupported_scheme(std::string_view scheme);
error no_host();
error too_many_redirects();
/// `failed to parse Location header "<value>": <parse error>`, the value as sent with any
/// password masked.
error bad_location(std::string_view location, const error& parse_error);
error unsupported_application_protocol(std::string_view protocol);

}  // namespace fanfetch::http

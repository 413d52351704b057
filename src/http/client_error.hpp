#pragma once
// The texts of the HTTP client's own failures, built in one place.

#include <cstddef>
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
error too_many_interim_responses();
error head_too_large(std::size_t limit);
error tls_handshake_timeout();
error http_response_to_https();
error unsupported_application_protocol(std::string_view protocol);

}  // namespace fanfetch::http

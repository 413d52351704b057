#include "http/client_error.hpp"

#include <string>

#include "text/quote.hpp"
#include "url/redact.hpp"

namespace fanfetch::http {

error wrap_get(std::string_view shown_url, const error& cause) {
  return error("Get " + quote(shown_url) + ": " + cause.text, cause.kind);
}

error unsupported_scheme(std::string_view scheme) {
  return error("unsupported protocol scheme " + quote(scheme));
}

error no_host() { return error("http: no Host in request URL"); }

error too_many_redirects() { return error("stopped after 10 redirects"); }

error bad_location(std::string_view location, const error& parse_error) {
  return error("failed to parse Location header " + quote(redact_password(location)) + ": " +
               parse_error.text);
}

error too_many_interim_responses() { return error("http: too many 1xx informational responses"); }

error head_too_large(std::size_t limit) {
  return error("http: server response headers exceeded " + std::to_string(limit) +
               " bytes; aborted");
}

error tls_handshake_timeout() { return error("http: TLS handshake timeout"); }

error http_response_to_https() { return error("http: server gave HTTP response to HTTPS client"); }

error unsupported_application_protocol(std::string_view protocol) {
  return error("http: server selected unsupported application protocol " + quote(protocol));
}

}  // namespace fanfetch::http

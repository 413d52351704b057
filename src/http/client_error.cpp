/*
 * Words the failures of a GET: the small functions each build a cause, and wrap_get puts the
 * requested URL in front of it.
 */
#include "http/client_error.hpp"

#include <string>

#include "text/quote.hpp"
#include "url/redact.hpp"

namespace fanfetch::http {

error wrap_get(std::string_view shown_url, url_source source, const error& cause) {
  const std::string shown =
      source == url_source::argument ? quote(shown_url) : quote_cut(shown_url);
  // The cause's kind is passed on, so wrapping changes the text but not how the error is
  // classified.
  return error("Get " + shown + ": " + cause.text, cause.kind);
}

error unsupported_scheme(std::string_view scheme) {
  return error("unsupported protocol scheme " + quote_cut(scheme));
}

error no_host() { return error("http: no Host in request URL"); }

error too_many_redirects() { return error("stopped after 10 redirects"); }

error bad_location(std::string_view location, const error& parse_error) {
  // Redacted before quoting, so that redact_password sees the header's own text and not its quoted
  // form.
  return error("failed to parse Location header " + quote_cut(redact_password(location)) + ": " +
               parse_error.text);
}

error unsupported_application_protocol(std::string_view protocol) {
  return error("http: server selected unsupported application protocol " + quote_cut(protocol));
}

error dial_dropped() {
  return error("http: dial no longer wanted");
}

}  // namespace fanfetch::http

#pragma once
// One GET as the client sends it, whichever protocol carries it: HTTP/1.1 writes these as
// header lines, HTTP/2 as header fields.

#include <string_view>

namespace fanfetch::message {

/// The parts of a request. The strings must outlive the sending only.
struct request_fields {
  std::string_view target;               // origin form "/path?query"; absolute form via a proxy
  std::string_view host;                 // the Host header; ":authority" on HTTP/2
  std::string_view authorization;        // full value ("Basic ..."), empty for none
  std::string_view referer;              // empty for none
  std::string_view proxy_authorization;  // to a forward proxy (HTTP/1.1 only), empty for none
};

}  // namespace fanfetch::message

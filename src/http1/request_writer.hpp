#pragma once
// The bytes of an HTTP/1.1 GET request. Nothing is sent beyond these lines: no Accept, no
// Connection, no Content-Length.

#include <string>
#include <string_view>

namespace fanfetch::http1 {

inline constexpr std::string_view user_agent = "fanfetch/1.1";

struct request_fields {
  std::string_view target;               // origin form "/path?query", or absolute form via a proxy
  std::string_view host;                 // Host header value
  std::string_view authorization;        // full value ("Basic ..."), empty for none
  std::string_view referer;              // empty for none
  std::string_view proxy_authorization;  // full value, empty for none
};

/// "GET target HTTP/1.1", then Host, User-Agent, Authorization, Referer, Accept-Encoding,
/// Proxy-Authorization, each only when set, and the empty line.
std::string write_request(const request_fields& f);

}  // namespace fanfetch::http1

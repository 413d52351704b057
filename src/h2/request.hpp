#pragma once
// An HTTP/2 GET as the client sends it: the request's parts and the header fields they make.
// HTTP meaning only; the session that carries the fields is the connection's.

#include <string_view>
#include <vector>

namespace fanfetch::h2 {

inline constexpr std::string_view user_agent = "fanfetch/2.0";

/// One GET. The strings must outlive the call to round_trip only.
struct request {
  std::string_view scheme = "https";
  std::string_view authority{};      // the Host header value an HTTP/1.1 request would carry
  std::string_view path{};           // origin form "/path?query"
  std::string_view authorization{};  // full value ("Basic ..."), empty for none
  std::string_view referer{};        // empty for none
};

struct header_ref {
  std::string_view name, value;
};

/// The header fields of a request, in the order they are sent: ":authority", ":method",
/// ":path", ":scheme", then "authorization" (when set), "accept-encoding", "user-agent",
/// "referer" (when set).
std::vector<header_ref> request_headers(const request& r);

}  // namespace fanfetch::h2

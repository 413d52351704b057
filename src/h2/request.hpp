#pragma once
// An HTTP/2 GET as the client sends it: the request's parts and the header fields they make.
// HTTP meaning only; the session that carries the fields is the connection's.

#include <string_view>
#include <vector>

#include "message/request.hpp"

namespace fanfetch::h2 {

inline constexpr std::string_view user_agent = "fanfetch/2.0";

/// One GET, always to an "https" origin (never through a forward proxy). The strings must
/// outlive the call to round_trip only.
using request = message::request_fields;

struct header_ref {
  std::string_view name, value;
};

/// The header fields of a request, in the order they are sent: ":authority" (the host),
/// ":method", ":path" (the target), ":scheme" ("https"), then "authorization" (when set), "accept-encoding", "user-agent",
/// "referer" (when set).
std::vector<header_ref> request_headers(const request& r);

}  // namespace fanfetch::h2

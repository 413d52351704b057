#pragma once
// The bytes of an HTTP/1.1 GET request. Nothing is sent beyond these lines: no Accept, no
// Connection, no Content-Length.

#include <string>
#include <string_view>

#include "message/request.hpp"

namespace fanfetch::http1 {

inline constexpr std::string_view user_agent = "fanfetch/1.1";

using message::request_fields;

/// "GET target HTTP/1.1", then Host, User-Agent, Authorization, Referer, Accept-Encoding,
/// Proxy-Authorization, each only when set, and the empty line.
std::string write_request(const request_fields& f);

}  // namespace fanfetch::http1

#pragma once

#include <string>
#include <string_view>

namespace fanfetch {

/// Base64 with the standard alphabet and '=' padding (RFC 4648 section 4).
std::string base64_encode(std::string_view data);

}  // namespace fanfetch

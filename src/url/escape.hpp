#pragma once
// Percent-encoding rules for each part of a URL, and the matching decoder.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace fanfetch::url_escape {

enum class mode { path, path_segment, host, zone, user_password, query_component, fragment };

/// Whether byte c must be percent-encoded when it appears in the given part of a URL.
bool should_escape(unsigned char c, mode m);

/// Percent-encodes every byte that should_escape selects (upper-case hex digits).
std::string escape(std::string_view s, mode m);

/// Decodes percent escapes. Fails with "invalid URL escape %q" for a malformed escape, and
/// for hosts with "invalid character %q in host name" for a byte a host may not hold.
result<std::string> unescape(std::string_view s, mode m);

/// Whether s is already a valid encoding for the given part (no byte that needs escaping).
bool valid_encoded(std::string_view s, mode m);

}  // namespace fanfetch::url_escape

#pragma once
// Masking of passwords in URL text, for every line that shows a URL or a Location value.

#include <string>
#include <string_view>

namespace fanfetch {

/// The text as written (an argument, a Location value, a URL that failed to parse), with the
/// password of any user information shown as "***": "http://user:***@host/". A network-path
/// reference ("//user:pw@host/") is masked too.
std::string redact_password(std::string_view raw);

}  // namespace fanfetch

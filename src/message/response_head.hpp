#pragma once
// A response head as the client keeps it, whichever protocol carried it: the status and the
// few header fields the client acts on.

#include <optional>
#include <string>
#include <string_view>

#include "message/header_list.hpp"

namespace fanfetch::message {

struct response_head {
  int version_major = 1, version_minor = 1;
  int status = 0;
  std::string reason;   // reason phrase, may be empty
  header_list headers;  // the fields kept (see client_uses), in the order received; values
                        // trimmed of blanks and tabs, folded lines joined with one blank

  /// First value of a header, matching the name without regard to ASCII letter case;
  /// nullopt when the header is absent.
  std::optional<std::string_view> find(std::string_view name) const { return headers.find(name); }
};

/// Decides which header fields a parsed head keeps; the others are checked, then dropped.
using field_filter = bool (*)(std::string_view name);

/// The fields the client acts on, matched without regard to ASCII letter case: Content-Length,
/// Transfer-Encoding and Connection (framing and reuse), Content-Encoding (gzip) and Location
/// (redirects). A response head keeps only these while its body is read, so that the fields a
/// server adds beyond them cost nothing once the head is parsed, however many there are.
bool client_uses(std::string_view name);

}  // namespace fanfetch::message

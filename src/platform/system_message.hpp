#pragma once
// The operating system's own words for an error code of its sockets and resolver, where
// showing the system's message is the point (a refused connection, a failed read).

#include <string>

namespace fanfetch::platform {

/// Linux: strerror's text for an errno value ("Connection refused"). Windows: FormatMessage's
/// English text for a system or Winsock code, without the trailing line break ("No
/// connection could be made because the target machine actively refused it."), or the text
/// in the user's language where the system has no English one; "error N" when it has none.
std::string system_message(int code);

#ifdef _WIN32
/// FormatMessage's text for `code` in `language` (a LANGID, 0 for the user's), in UTF-8 and
/// without the trailing line break; empty when the system has no text for it.
std::string system_message_in(int code, unsigned short language);
#endif

}  // namespace fanfetch::platform

#pragma once
// UTF-8 to UTF-16 and back, for the Windows console and command line. Kept apart from the
// Windows calls so that the conversion is tested as a table on every platform.

#include <string>
#include <string_view>

namespace fanfetch::platform {

/// UTF-8 to UTF-16. Each maximal ill-formed subsequence (a byte that cannot start a
/// character, a truncated or overlong sequence, a surrogate, a value past U+10FFFF) becomes
/// one U+FFFD, so that nothing of a line is lost and nothing invalid reaches the console.
std::u16string utf8_to_utf16(std::string_view in);

/// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view in);

}  // namespace fanfetch::platform

#pragma once
// Quoting and escaping of arbitrary bytes for error texts: the result is always valid,
// printable UTF-8 on one line.

#include <cstddef>
#include <string>
#include <string_view>

namespace fanfetch {

/// Returns s in double quotes. `"` and `\` get a backslash; printable code points (ASCII
/// space and Unicode categories L, M, N, P, S) are kept as they are; \a \b \f \n \r \t \v
/// are written as such; other code points become \xNN (below 0x20 and 0x7F), \uNNNN or
/// \UNNNNNNNN; each byte that is not part of valid UTF-8 becomes \xNN. Hex is lower case.
std::string quote(std::string_view s);

/// Returns s unquoted, with the same escapes as quote() for everything that is not printable
/// (control characters, C1 controls, invalid UTF-8), and every printable character, `"` and
/// `\` included, unchanged. Every byte that a server or proxy chose and that reaches an error
/// text without quotes goes through here, so that it can neither break the line nor send
/// the terminal an escape sequence.
std::string escape_controls(std::string_view s);

/// The most bytes of a value from a server, a proxy or a redirect that an error text shows.
/// Heads may be 10 MiB and a Location that long, escaped twice over, would make a line of
/// tens of MiB held until the driver prints it; a few KiB show a person what went wrong.
inline constexpr std::size_t shown_value_limit = 4096;

/// quote() of at most the first shown_value_limit bytes of s, cut before a UTF-8 sequence
/// rather than inside it; "..." follows the closing quote when s was cut. Values no longer
/// than the limit come out exactly as quote() gives them.
std::string quote_cut(std::string_view s);

/// escape_controls() with the same cut as quote_cut(): "..." follows the escaped text when
/// s was cut.
std::string escape_controls_cut(std::string_view s);

}  // namespace fanfetch

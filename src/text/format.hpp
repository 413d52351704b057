#pragma once
// The numbers and lines the program prints. Locale-free: the output is the same everywhere.

#include <cstdint>
#include <string>
#include <string_view>

namespace fanfetch {

/// Seconds with exactly two decimals ("0.12", "123.46"), rounded from the exact binary value
/// of double(whole seconds) + double(remaining nanoseconds) / 1e9, ties to even.
std::string format_seconds(std::int64_t nanoseconds);

/// n in decimal, right-aligned in 7 characters with blanks; longer numbers are not cut.
std::string format_count(std::int64_t n);

/// "<seconds>s <count> <url>": the line of a fetch that read its body to the end.
std::string success_line(std::int64_t ns, std::int64_t nbytes, std::string_view url_shown);

/// "While reading <url>: <err>": the line of a fetch whose body could not be read to the end.
std::string read_error_line(std::string_view url_shown, std::string_view err_text);

/// "<seconds>s elapsed", without a line feed: the program's last line.
std::string elapsed_line(std::int64_t ns);

}  // namespace fanfetch

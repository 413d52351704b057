#include "text/format.hpp"

#include <charconv>
#include <system_error>

namespace fanfetch {

std::string format_seconds(std::int64_t nanoseconds) {
  // Whole seconds and the rest separately, so that large values keep their nanoseconds.
  const std::int64_t whole = nanoseconds / 1'000'000'000;
  const std::int64_t rem = nanoseconds % 1'000'000'000;
  const double secs = static_cast<double>(whole) + static_cast<double>(rem) / 1e9;
  // std::to_chars is locale-free and rounds from the exact binary value, ties to even.
  char buf[400];  // enough for any double in fixed notation with two decimals
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed, 2);
  if (ec != std::errc{}) return "0.00";  // cannot happen with this buffer size
  return std::string(buf, end);
}

std::string format_count(std::int64_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 7) digits.insert(0, 7 - digits.size(), ' ');
  return digits;
}

std::string success_line(std::int64_t ns, std::int64_t nbytes, std::string_view url_shown) {
  std::string line = format_seconds(ns);
  line += "s ";
  line += format_count(nbytes);
  line += ' ';
  line += url_shown;
  return line;
}

std::string read_error_line(std::string_view url_shown, std::string_view err_text) {
  std::string line = "While reading ";
  line += url_shown;
  line += ": ";
  line += err_text;
  return line;
}

std::string elapsed_line(std::int64_t ns) { return format_seconds(ns) + "s elapsed"; }

}  // namespace fanfetch

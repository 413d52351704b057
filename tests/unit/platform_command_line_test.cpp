#include "platform/command_line.hpp"

#include <gtest/gtest.h>

namespace fanfetch::platform {
namespace {

struct split_case {
  const char* line;
  std::vector<std::string> args;
};

// The rules of the Windows command line, each shown where it bites.
const split_case split_cases[] = {
    {"", {}},
    {" \t  ", {}},  // no program name at all: no arguments
    {"fanfetch", {"fanfetch"}},
    {"  fanfetch  ", {"fanfetch"}},
    {"fanfetch a b", {"fanfetch", "a", "b"}},
    {"fanfetch a\tb \t c", {"fanfetch", "a", "b", "c"}},
    // Quotes group blanks and vanish; a quoted part may sit inside an argument.
    {"fanfetch \"a b\" c", {"fanfetch", "a b", "c"}},
    {"fanfetch a\"b c\"d", {"fanfetch", "ab cd"}},
    {"fanfetch \"\"", {"fanfetch", ""}},
    {"fanfetch \"\" x", {"fanfetch", "", "x"}},
    {"fanfetch \"unclosed arg", {"fanfetch", "unclosed arg"}},
    // Two quotes inside quotes: one literal quote, and the quoted part goes on.
    {"fanfetch \"a\"\"b c\"", {"fanfetch", "a\"b c"}},
    {"fanfetch \"\"\"\"", {"fanfetch", "\""}},
    // Backslashes are literal unless a quote follows them.
    {"fanfetch a\\b c\\\\d", {"fanfetch", "a\\b", "c\\\\d"}},
    {"fanfetch a\\", {"fanfetch", "a\\"}},
    {"fanfetch \\\"a", {"fanfetch", "\"a"}},               // \"    -> "
    {"fanfetch \\\\\"a b\"", {"fanfetch", "\\a b"}},        // \\"   -> \ and a quote
    {"fanfetch \\\\\\\"a", {"fanfetch", "\\\"a"}},          // \\\"  -> \"
    {"fanfetch \"a\\\" b\"", {"fanfetch", "a\" b"}},        // escaped quote inside quotes
    {"fanfetch \"C:\\dir\\\\\" x", {"fanfetch", "C:\\dir\\", "x"}},
    // The program name: quotes group, backslashes always literal.
    {"\"C:\\Program Files\\fanfetch.exe\" a", {"C:\\Program Files\\fanfetch.exe", "a"}},
    {"C:\\dir\\\"x y\" a", {"C:\\dir\\x y", "a"}},
    // Non-ASCII text passes through unchanged.
    {"fanfetch http://b\xc3\xbc" "cher.example/\xe2\x82\xac", {"fanfetch", "http://b\xc3\xbc" "cher.example/\xe2\x82\xac"}},
};

TEST(platform_command_line, splits_by_the_windows_rules) {
  for (const auto& c : split_cases) {
    EXPECT_EQ(split_command_line(c.line), c.args) << "line: " << c.line;
  }
}

}  // namespace
}  // namespace fanfetch::platform

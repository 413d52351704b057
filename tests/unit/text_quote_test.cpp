#include "text/quote.hpp"

#include <gtest/gtest.h>

namespace fanfetch {
namespace {

struct quote_case {
  std::string_view in;
  const char* want;
};

TEST(text_quote, table) {
  using namespace std::string_view_literals;
  const quote_case cases[] = {
      {""sv, R"("")"},
      {"plain text 123"sv, R"("plain text 123")"},
      {"a\"b\\c"sv, R"("a\"b\\c")"},
      {"'single'"sv, R"("'single'")"},
      // Control characters: the named escapes, then \xNN.
      {"\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"},
      {"\x01"sv, R"("\x01")"},
      {"a\0b"sv, R"("a\x00b")"},
      {"\x1b[0m"sv, R"("\x1b[0m")"},
      {"\x7f"sv, R"("\x7f")"},
      // Printable non-ASCII stays as UTF-8: letters, marks, symbols, U+FFFD itself.
      {"é"sv, "\"é\""},
      {"e\u0301"sv, "\"e\u0301\""},
      {"münchen→😀"sv, "\"münchen→😀\""},
      {"\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""},
      // Valid but not printable: separators, formats, private use, unassigned, C1 controls.
      {"\u00a0"sv, R"("\u00a0")"},
      {"\u0085"sv, R"("\u0085")"},
      {"\u200b"sv, R"("\u200b")"},
      {"\u2028"sv, R"("\u2028")"},
      {"\ue000"sv, R"("\ue000")"},
      {"\U000e0001"sv, R"("\U000e0001")"},
      {"\U0010ffff"sv, R"("\U0010ffff")"},
      // Invalid UTF-8: every offending byte on its own, decoding resumes at the next byte.
      {"\xff"sv, R"("\xff")"},
      {"a\x80z"sv, R"("a\x80z")"},
      {"\xc0\x80"sv, R"("\xc0\x80")"},          // overlong NUL
      {"\xe0\x80\xaf"sv, R"("\xe0\x80\xaf")"},  // overlong '/'
      {"\xed\xa0\x80"sv, R"("\xed\xa0\x80")"},  // surrogate U+D800
      {"\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82"sv, R"("\xe2\x82")"},          // cut short at the end
      {"\xe2\x82" "a\xe2\x82\xac"sv, "\"\\xe2\\x82a\xe2\x82\xac\""},  // then a valid euro sign
      {"\xf0\x9f\x98"sv, R"("\xf0\x9f\x98")"},
      {"\xc3\xa9\xc3"sv, "\"\xc3\xa9\\xc3\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << testing::PrintToString(std::string(c.in));
  }
}

// Server-supplied text placed in an error text without quotes: everything printable stays as
// sent (quotes and backslashes too); nothing that moves the cursor or starts an escape
// sequence, and no invalid UTF-8, gets through.
TEST(text_escape_controls, table) {
  using namespace std::string_view_literals;
  const quote_case cases[] = {
      {""sv, ""},
      {"Forbidden: \"quota\" \\ 100%"sv, "Forbidden: \"quota\" \\ 100%"},
      {"Zugriff verweigert → ☹ 拒否"sv, "Zugriff verweigert → ☹ 拒否"},
      {"\x1b]0;pwned\a\x1b[2J"sv, R"(\x1b]0;pwned\a\x1b[2J)"},
      {"ok\rforged\nline"sv, R"(ok\rforged\nline)"},
      {"a\0b\x7f"sv, R"(a\x00b\x7f)"},
      {"\u009b31m\u0085"sv, R"(\u009b31m\u0085)"},  // C1 CSI and NEL
      {"\u202etxt.exe"sv, R"(\u202etxt.exe)"},   // right-to-left override
      {"\xff\xc2"sv, R"(\xff\xc2)"},
      {"\x9b" "31m"sv, R"(\x9b31m)"},  // a lone C1 byte is invalid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.in), c.want)
        << "input bytes: " << testing::PrintToString(std::string(c.in));
  }
}

// Values from servers are shown up to shown_value_limit bytes, never inside a UTF-8 sequence,
// with "..." after them when cut; values up to the limit come out exactly as uncut.
TEST(text_quote_cut, cuts_long_values_at_a_character_boundary) {
  const std::size_t limit = shown_value_limit;
  const std::string a(limit, 'a');
  const std::string euro = "\xe2\x82\xac";
  struct cut_case {
    std::string in;
    std::string quoted;
    std::string escaped;
  };
  const cut_case cases[] = {
      {a, quote(a), a},
      {a + "b", quote(a) + "...", a + "..."},
      // A three-byte sign across the limit is left out whole, not split into \xNN escapes.
      {a.substr(2) + euro, quote(a.substr(2)) + "...", a.substr(2) + "..."},
      {a.substr(3) + euro, quote(a.substr(3) + euro), a.substr(3) + euro},
      // 0xff is no continuation byte, so the cut falls at the limit itself.
      {std::string(limit + 1, '\xff'), quote(std::string(limit, '\xff')) + "...",
       escape_controls(std::string(limit, '\xff')) + "..."},
      {std::string(9 << 20, '\n'), quote(std::string(limit, '\n')) + "...",
       escape_controls(std::string(limit, '\n')) + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_cut(c.in), c.quoted) << "input size " << c.in.size();
    EXPECT_EQ(escape_controls_cut(c.in), c.escaped) << "input size " << c.in.size();
  }
}

}  // namespace
}  // namespace fanfetch

#include "platform/utf16.hpp"

#include <gtest/gtest.h>

namespace fanfetch::platform {
namespace {

struct utf8_case {
  std::string in;
  std::u16string out;
};

// What the Windows console is given for a line: every valid character as it is, each
// maximal ill-formed piece as one U+FFFD, and nothing lost after it.
const utf8_case utf8_cases[] = {
    {"", u""},
    {"0.12s       5 http://a/", u"0.12s       5 http://a/"},
    {"b\xc3\xbc" "cher", u"b\u00fccher"},
    {"\xe2\x82\xac", u"\u20ac"},
    {"\xf0\x9f\x98\x80", u"\U0001F600"},             // a surrogate pair
    {"\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
    {"a\x80z", u"a\uFFFDz"},                           // a lone continuation byte
    {"a\xc3z", u"a\uFFFDz"},                           // truncated, then ASCII
    {"a\xc3", u"a\uFFFD"},                             // truncated at the end
    {"\xc0\xaf", u"\uFFFD\uFFFD"},                     // overlong: C0 never starts one
    {"\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD"},           // overlong: refused at its 2nd byte
    {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},           // a surrogate in UTF-8
    {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // past U+10FFFF
    {"\xe2\x82z", u"\uFFFDz"},                         // two of three bytes: one U+FFFD
    {"\xf0\x9f\x98", u"\uFFFD"},
    {"\xff\xfe", u"\uFFFD\uFFFD"},
};

TEST(platform_utf16, utf8_to_utf16_replaces_each_ill_formed_piece) {
  for (const auto& c : utf8_cases) {
    EXPECT_EQ(utf8_to_utf16(c.in), c.out) << "in: " << testing::PrintToString(c.in);
  }
}

TEST(platform_utf16, utf16_to_utf8) {
  EXPECT_EQ(utf16_to_utf8(u"http://b\u00fccher/\u20ac\U0001F600"),
            "http://b\xc3\xbc" "cher/\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xef\xbf\xbdx");
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xDC00))), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace fanfetch::platform

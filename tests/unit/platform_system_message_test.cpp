// The system's words inside dial, read and resolver texts: English where the system has it,
// always UTF-8, without the line break the system ends them with.

#include "platform/system_message.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform_texts.hpp"

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace fanfetch::platform {
namespace {

#ifdef _WIN32
TEST(platform_system_message, english_without_the_line_break) {
  EXPECT_EQ("connectex: " + system_message(WSAECONNREFUSED), test::refused_cause());
  EXPECT_EQ(system_message(0x7fff0001), "error 2147418113");
}

// A system without English messages gives them in the user's language, and those leave the
// ASCII range: they must still reach the output as UTF-8, whatever the ANSI code page.
TEST(platform_system_message, other_languages_in_utf8) {
  if (!test::under_wine()) GTEST_SKIP() << "the words compared are wine's German ones";
  EXPECT_EQ(system_message_in(WSAECONNRESET, MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN)),
            "Verbindung von Gegenstelle zur\xc3\xbc" "ckgesetzt.");
}
#else
TEST(platform_system_message, strerror_words) {
  EXPECT_EQ("connect: " + system_message(ECONNREFUSED), test::refused_cause());
}
#endif

}  // namespace
}  // namespace fanfetch::platform

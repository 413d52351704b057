#include "text/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace fanfetch {
namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t s = 1'000'000'000;

TEST(text_format, seconds_round_from_the_exact_binary_value) {
  struct {
    std::int64_t ns;
    const char* want;
  } const cases[] = {
      {0, "0.00"},
      {4 * ms, "0.00"},
      {5 * ms, "0.01"},           // 0.005 is a little above 0.005 in binary
      {15 * ms, "0.01"},          // 0.015 is a little below
      {25 * ms, "0.03"},          // 0.025 is a little above
      {70 * ms, "0.07"},
      {125 * ms, "0.12"},         // exact tie: to even
      {375 * ms, "0.38"},         // exact tie: to even
      {1 * s + 125 * ms, "1.12"},
      {1 * s + 5 * ms, "1.00"},   // 1.005 is a little below
      {9 * s + 995 * ms, "9.99"}, // 9.995 is a little below
      {9 * s + 996 * ms, "10.00"},
      {123 * s + 456 * ms, "123.46"},
      {1, "0.00"},
      {s - 1, "1.00"},
      {86400 * s, "86400.00"},
      // Whole seconds and nanoseconds are converted apart: no digits are lost.
      {std::numeric_limits<std::int64_t>::max(), "9223372036.85"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_seconds(c.ns), c.want) << c.ns << " ns";
}

TEST(text_format, count_is_right_aligned_in_seven_and_never_cut) {
  EXPECT_EQ(format_count(0), "      0");
  EXPECT_EQ(format_count(42), "     42");
  EXPECT_EQ(format_count(1234567), "1234567");
  EXPECT_EQ(format_count(12345678), "12345678");
  EXPECT_EQ(format_count(-5), "     -5");
}

TEST(text_format, lines) {
  EXPECT_EQ(success_line(125 * ms, 1270, "http://127.0.0.1:8080/"),
            "0.12s    1270 http://127.0.0.1:8080/");
  EXPECT_EQ(success_line(12 * s, 123456789, "http://h/"), "12.00s 123456789 http://h/");
  EXPECT_EQ(read_error_line("http://h/x", "unexpected EOF"),
            "While reading http://h/x: unexpected EOF");
  EXPECT_EQ(elapsed_line(1 * s + 5 * ms), "1.00s elapsed");
}

}  // namespace
}  // namespace fanfetch

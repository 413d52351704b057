#include "net/dial_plan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fanfetch::net {
namespace {

using namespace std::chrono_literals;

TEST(dial_plan, splits_by_the_first_address_family_keeping_order) {
  const std::vector<std::string> all = {"::1", "127.0.0.1", "::2", "127.0.0.2"};
  std::vector<std::string> primary, fallback;
  auto is_v6 = [](const std::string& a) { return a.find(':') != std::string::npos; };
  split_by_family(all, is_v6, primary, fallback);
  EXPECT_EQ(primary, (std::vector<std::string>{"::1", "::2"}));
  EXPECT_EQ(fallback, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));

  split_by_family(std::vector<std::string>{"10.0.0.1"}, is_v6, primary, fallback);
  EXPECT_EQ(primary.size(), 1u);
  EXPECT_TRUE(fallback.empty());
}

TEST(dial_plan, each_attempt_gets_an_equal_share_but_at_least_the_minimum) {
  const clock::time_point now{};
  struct {
    clock::duration left;
    std::size_t remaining;
    clock::duration want;
  } cases[] = {
      {30s, 3, 10s},          // equal share
      {30s, 30, 2s},          // share below the minimum: the minimum
      {1500ms, 3, 1500ms},    // less than the minimum left: all of it
      {30s, 1, 30s},          // the last address gets what is left
      {0s, 2, 0s},            // nothing left
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attempt_deadline(now, now + c.left, c.remaining, 2s) - now, c.want)
        << "left " << c.left.count() << " remaining " << c.remaining;
  }
}

}  // namespace
}  // namespace fanfetch::net

// h2::window_tuner: when a round trip shows that a window held the server back.

#include "h2/window_tuner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace fanfetch::h2 {
namespace {

using namespace std::chrono_literals;
using clock = window_tuner::clock;

constexpr std::uint32_t MiB = 1u << 20;
const window_tuner::limits limits{1 * MiB, 16 * MiB, 64 * MiB, 128 * MiB, 1e9};

// One round trip: `deliveries` of `size` bytes each, all on one stream or each on its own.
struct round_trip {
  int deliveries;
  std::size_t size;
  bool one_stream;
  std::size_t backlog = 0;  // unread when the PING's answer comes
  clock::duration rtt = 100ms;
};

std::optional<window_tuner::growth> play(window_tuner& t, const round_trip& rt) {
  static clock::time_point now{};
  std::size_t stream_bytes = 0;
  for (int i = 0; i < rt.deliveries; ++i) {
    stream_bytes = rt.one_stream ? stream_bytes + rt.size : rt.size;
    if (t.on_data(rt.size, stream_bytes, now)) stream_bytes = rt.size;  // a new sample began
  }
  now += rt.rtt;
  return t.on_ping_ack(now, rt.backlog);
}

TEST(H2WindowTuner, GrowsOnlyTheWindowThatFilled) {
  struct tuner_case {
    std::string name;
    round_trip rt;
    std::uint32_t stream_after, connection_after;  // the windows after the round trip
  };
  const std::vector<tuner_case> cases = {
      // One stream filling its 1 MiB: the stream window quadruples, the connection's room
      // keeps up with it.
      {"one stream fills its window", {64, 16384, true}, 4 * MiB, 16 * MiB},
      // Far less than a window per round trip: the link, not the window, is the limit.
      {"short of a window", {16, 16384, true}, 1 * MiB, 16 * MiB},
      // Many streams, each far below its window, together filling the connection's.
      {"streams fill the connection", {1024, 16384, false}, 1 * MiB, 64 * MiB},
      // The tasks have not read most of what came: a larger window would only buffer more.
      {"readers lag", {64, 16384, true, 768 * 1024}, 1 * MiB, 16 * MiB},
      // A window that fills within 100 µs already allows 10 GB/s: no link needs more.
      {"loopback", {64, 16384, true, 0, 100us}, 1 * MiB, 16 * MiB},
      // 20 ms at 1 GB/s is 20 MB: the window grows that far and no farther.
      {"the link's product", {1024, 16384, false, 0, 20ms}, 1 * MiB, 20'000'000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    window_tuner t(limits);
    play(t, tc.rt);
    EXPECT_EQ(t.stream_window(), tc.stream_after);
    EXPECT_EQ(t.connection_window(), tc.connection_after);
  }
}

TEST(H2WindowTuner, StopsAtTheCeilingsAndThenStopsTiming) {
  window_tuner t(limits);
  // A link with room for far more than any window: every round trip fills the window.
  for (int i = 0; i < 10; ++i) {
    const std::size_t window = t.stream_window();
    play(t, {static_cast<int>(window / 16384), 16384, true, 0, 200ms});
  }
  EXPECT_EQ(t.stream_window(), 64 * MiB);
  EXPECT_GE(t.connection_window(), 64 * MiB);
  EXPECT_LE(t.connection_window(), 128 * MiB);
  for (int i = 0; i < 10; ++i) play(t, {8192, 16384, false, 0, 200ms});
  EXPECT_EQ(t.connection_window(), 128 * MiB);
  // Nothing more to learn: no more PINGs.
  EXPECT_FALSE(t.on_data(16384, 16384, clock::now()));
}

TEST(H2WindowTuner, OnePingAtATime) {
  window_tuner t(limits);
  const auto now = clock::now();
  EXPECT_TRUE(t.on_data(100, 100, now));
  EXPECT_FALSE(t.on_data(100, 200, now));
  t.on_ping_ack(now + 1ms, 0);
  EXPECT_TRUE(t.on_data(100, 100, now + 2ms));
  // An answer nobody asked for changes nothing.
  window_tuner quiet(limits);
  EXPECT_FALSE(quiet.on_ping_ack(now, 0));
}

TEST(H2WindowTuner, FixedWhenTheCeilingsAreTheStart) {
  window_tuner t({1 * MiB, 16 * MiB, 1 * MiB, 16 * MiB, 1e9});
  EXPECT_FALSE(t.on_data(16384, 16384, clock::now()));
}

TEST(H2WindowBudget, HandsOutNoMoreThanItHas) {
  window_budget b(10 * MiB);
  EXPECT_EQ(b.take(4 * MiB), 4 * MiB);
  EXPECT_EQ(b.take(8 * MiB), 6 * MiB);
  EXPECT_EQ(b.take(1), 0u);
  b.give_back(4 * MiB);
  EXPECT_EQ(b.take(8 * MiB), 4 * MiB);
}

}  // namespace
}  // namespace fanfetch::h2

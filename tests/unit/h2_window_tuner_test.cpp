// h2::window_tuner: when a round trip shows that the connection window held the server back.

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

// One round trip: `deliveries` of `size` bytes each.
struct round_trip {
  int deliveries;
  std::size_t size;
  std::size_t backlog = 0;  // unread when the PING's answer comes
  clock::duration rtt = 100ms;
};

std::optional<window_tuner::growth> play(window_tuner& t, const round_trip& rt) {
  static clock::time_point now{};
  for (int i = 0; i < rt.deliveries; ++i) t.on_data(rt.size, now);
  now += rt.rtt;
  return t.on_ping_ack(now, rt.backlog);
}

TEST(h2_window_tuner, grows_when_the_connection_window_filled) {
  struct tuner_case {
    std::string name;
    round_trip rt;
    std::uint32_t connection_after;  // the connection window after the round trip
  };
  const std::vector<tuner_case> cases = {
      // A round trip that filled the 16 MiB window: it quadruples.
      {"the window filled", {768, 16384}, 64 * MiB},
      // Far less than a window per round trip: the link, not the window, is the limit. So is
      // one stream held to its starting 1 MiB before its task read: its window follows the
      // connection's once it does, and the next round trip tells.
      {"short of the window", {64, 16384}, 16 * MiB},
      // The tasks have not read most of what came: a larger window would only buffer more.
      {"readers lag", {768, 16384, 8 * MiB}, 16 * MiB},
      // A window that fills within 100 µs already allows 160 GB/s: no link needs more.
      {"loopback", {768, 16384, 0, 100us}, 16 * MiB},
      // 20 ms at 1 GB/s is 20 MB in flight, for which a window of twice that is needed (the
      // server learns of read bytes half a window at a time): it grows that far, no farther.
      {"the link's product", {768, 16384, 0, 20ms}, 40'000'000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    window_tuner t(limits);
    const auto grown = play(t, tc.rt);
    EXPECT_EQ(t.connection_window(), tc.connection_after);
    EXPECT_EQ(grown.has_value(), tc.connection_after != 16 * MiB);
    // A stream being read follows the connection window, up to its own ceiling.
    EXPECT_EQ(t.stream_window(), std::min(tc.connection_after, 64 * MiB));
  }
}

TEST(h2_window_tuner, sizes_the_windows_by_the_first_round_trip) {
  struct first_case {
    std::string name;
    clock::duration rtt;
    std::uint32_t connection_after;
  };
  const std::vector<first_case> cases = {
      // Loopback, and a link whose fastest product is below the starting window: unchanged.
      {"loopback", 100us, 16 * MiB},
      {"5 ms", 5ms, 16 * MiB},
      // Twice the bytes a 1 GB/s link holds in flight, as for a timed round trip.
      {"20 ms", 20ms, 40'000'000},
      {"200 ms, at the ceiling", 200ms, 128 * MiB},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    window_tuner t(limits);
    const auto grown = t.on_first_round_trip(tc.rtt);
    EXPECT_EQ(t.connection_window(), tc.connection_after);
    EXPECT_EQ(grown.has_value(), tc.connection_after != 16 * MiB);
    if (grown) {
      EXPECT_EQ(grown->stream_window, std::min(tc.connection_after, 64 * MiB));
    }
  }
  // The first DATA is judged against the window sized before it: 16 MiB in a 20 ms round trip
  // no longer fills the window, and one that does finds it already as large as that link
  // needs.
  window_tuner t(limits);
  ASSERT_TRUE(t.on_first_round_trip(20ms));
  EXPECT_FALSE(play(t, {1024, 16384, 0, 20ms}));
  EXPECT_FALSE(play(t, {2400, 16384, 0, 20ms}));
  EXPECT_EQ(t.connection_window(), 40'000'000u);
}

TEST(h2_window_tuner, judges_a_round_trip_by_the_window_in_effect_when_it_began) {
  window_tuner t(limits);
  ASSERT_TRUE(play(t, {768, 16384, 0, 200ms}));  // 16 -> 64 MiB
  // The server learns of the larger window only during the next round trip, which therefore
  // still brings about the old window's worth: that is the sign to grow again, not to stop.
  ASSERT_TRUE(play(t, {768, 16384, 0, 200ms}));
  EXPECT_EQ(t.connection_window(), 128 * MiB);
}

TEST(h2_window_tuner, stops_at_the_ceilings_and_then_stops_timing) {
  window_tuner t(limits);
  // A link with room for far more than any window: every round trip fills the window.
  for (int i = 0; i < 10; ++i) {
    play(t, {static_cast<int>(t.connection_window() / 16384), 16384, 0, 200ms});
  }
  EXPECT_EQ(t.connection_window(), 128 * MiB);
  EXPECT_EQ(t.stream_window(), 64 * MiB);
  // Nothing more to learn: no more PINGs.
  EXPECT_FALSE(t.on_data(16384, clock::now()));
}

TEST(h2_window_tuner, one_ping_at_a_time) {
  window_tuner t(limits);
  const auto now = clock::now();
  EXPECT_TRUE(t.on_data(100, now));
  EXPECT_FALSE(t.on_data(100, now));
  t.on_ping_ack(now + 1ms, 0);
  EXPECT_TRUE(t.on_data(100, now + 2ms));
  // An answer nobody asked for changes nothing.
  window_tuner quiet(limits);
  EXPECT_FALSE(quiet.on_ping_ack(now, 0));
}

TEST(h2_window_tuner, fixed_when_the_ceilings_are_the_start) {
  window_tuner t({1 * MiB, 16 * MiB, 1 * MiB, 16 * MiB, 1e9});
  EXPECT_FALSE(t.on_data(16384, clock::now()));
  EXPECT_EQ(t.stream_window(), 1 * MiB);
}

TEST(h2_window_budget, hands_out_no_more_than_it_has) {
  window_budget b(10 * MiB);
  EXPECT_EQ(b.take(4 * MiB), 4 * MiB);
  EXPECT_EQ(b.take(8 * MiB), 6 * MiB);
  EXPECT_EQ(b.take(1), 0u);
  b.give_back(4 * MiB);
  EXPECT_EQ(b.take(8 * MiB), 4 * MiB);
}

}  // namespace
}  // namespace fanfetch::h2

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "http/dial_pacer.hpp"

namespace fanfetch::http {
namespace {

using namespace std::chrono_literals;
using clock = dial_pacer::clock;

// Whether a dial goes on to its handshake, after what the origin's connections showed.
TEST(http_dial_pacer, opens_a_connection_when_those_there_would_serve_the_waiting_later) {
  const auto t0 = clock::time_point{} + 1h;
  struct pace_case {
    std::string name;
    std::function<void(dial_pacer&)> seen;
    std::size_t waiting, lent, opening;
    bool opens;
    clock::duration later = 0ms;  // after t0
  };
  const auto loopback = [](dial_pacer& p) { p.connected(20us); };
  const auto long_link = [](dial_pacer& p) { p.connected(50ms); };
  const std::vector<pace_case> cases = {
      {"nothing lent or opening", loopback, 1000, 0, 0, true},
      {"one waiting, one opening", loopback, 1, 0, 1, false},
      // On loopback a request costs far less than a handshake's CPU: a few handshakes.
      {"loopback, 1000 waiting, 3 opening", loopback, 1000, 0, 3, true},
      {"loopback, 1000 waiting, 5 opening", loopback, 1000, 0, 5, false},
      {"loopback, 1000 waiting, 10 lent", loopback, 1000, 10, 0, true},
      {"loopback, 1000 waiting, 30 lent", loopback, 1000, 30, 0, false},
      // Through 50 ms each request costs a round trip: over a hundred handshakes.
      {"50 ms, 1000 waiting, 100 opening", long_link, 1000, 0, 100, true},
      {"50 ms, 1000 waiting, 200 opening", long_link, 1000, 0, 200, false},
      // A server that takes 20 ms over each answer.
      {"slow server, 1000 waiting, 10 lent",
       [](dial_pacer& p) {
         p.connected(20us);
         p.served(20ms, clock::time_point{} + 1h);
       },
       1000, 10, 0, true},
      // Answers seen late because our own loop is busy are not taken for the server's time.
      {"late answers of a busy client",
       [](dial_pacer& p) {
         p.connected(20us);
         p.lagged(5ms);
         p.served(5ms + 50us, clock::time_point{} + 1h);
       },
       1000, 30, 0, false},
      // One slow answer after fast ones moves the estimate by a sixteenth (to about 1 ms here,
      // where 600 connections lent serve the 1000 in time; at 16 ms they would not).
      {"a slow answer among fast ones",
       [](dial_pacer& p) {
         p.connected(20us);
         p.served(100us, clock::time_point{} + 1h);
         p.served(16ms, clock::time_point{} + 1h);
       },
       1000, 600, 0, false},
      // Nothing came back for 100 ms and four times what either takes: what is there may never
      // serve them.
      {"stalled",
       [](dial_pacer& p) {
         p.connected(20us);
         p.started(clock::time_point{} + 1h, true);
       },
       1000, 0, 5, true, 200ms},
      {"not yet stalled",
       [](dial_pacer& p) {
         p.connected(20us);
         p.started(clock::time_point{} + 1h, true);
       },
       1000, 0, 5, false, 50ms},
  };
  for (const auto& c : cases) {
    dial_pacer p;
    c.seen(p);
    EXPECT_EQ(p.worth_opening(c.waiting, c.lent, c.opening, t0 + c.later), c.opens) << c.name;
  }
}

TEST(http_dial_pacer, asks_again_within_bounds) {
  dial_pacer loopback;
  loopback.connected(20us);
  EXPECT_EQ(loopback.ask_again_after(), 2040us);
  dial_pacer distant;
  distant.connected(2s);
  EXPECT_EQ(distant.ask_again_after(), 1s);
}

}  // namespace
}  // namespace fanfetch::http

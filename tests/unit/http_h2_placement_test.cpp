#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/h2_placement.hpp"

namespace fanfetch::http {
namespace {

using namespace std::chrono_literals;

// Where a request goes among an origin's HTTP/2 connections, and when one more is opened.
TEST(http_h2_placement, goes_where_it_is_answered_first_and_opens_more_only_on_a_long_link) {
  const h2_link loopback{30us, 3ms};
  const h2_link long_link{50ms, 100ms};
  struct place_case {
    std::string name;
    std::vector<h2_load> open;
    std::vector<h2_opening> opening;
    h2_link link;
    h2_placement want;
  };
  using p = h2_placement;
  const std::vector<place_case> cases = {
      {"room under the limit", {{10, 100}}, {}, long_link, {p::connection, 0}},
      // A new connection answers after its opening (100 ms) and a round trip: a queue that
      // takes longer than that to drain is worth one.
      {"a queue of two round trips waits", {{250, 100}}, {}, long_link, {p::connection, 0}},
      {"a queue of three round trips opens one more",
       {{350, 100}},
       {},
       long_link,
       {p::open_another, 0}},
      // Loopback: ten thousand queued take less than a connection costs to open.
      {"loopback keeps a deep queue", {{9900, 100}}, {}, loopback, {p::connection, 0}},
      {"loopback opens one past a hundred rounds",
       {{12000, 100}},
       {},
       loopback,
       {p::open_another, 0}},
      {"the least loaded connection", {{300, 100}, {120, 100}}, {}, long_link, {p::connection, 1}},
      {"the oldest of equals", {{50, 100}, {50, 100}}, {}, long_link, {p::connection, 0}},
      {"the opening connection when it answers sooner",
       {{300, 100}},
       {{10, 60ms, 100}},
       long_link,
       {p::opening, 0}},
      {"an opening connection full for two rounds opens another",
       {{300, 100}},
       {{250, 60ms, 100}},
       long_link,
       {p::open_another, 0}},
      {"the emptier of two openings",
       {{300, 100}},
       {{150, 60ms, 100}, {10, 90ms, 100}},
       long_link,
       {p::opening, 1}},
      // A server that allows nothing at once fails the request in those words.
      {"a limit of 0 takes it", {{300, 100}, {0, 0}}, {}, long_link, {p::connection, 1}},
      {"no round trip known", {{5000, 100}}, {}, {}, {p::connection, 0}},
      {"no opening time known", {{5000, 100}}, {}, {50ms, 0ms}, {p::connection, 0}},
  };
  for (const auto& c : cases) {
    const auto got = place_h2_request(c.open, c.opening, c.link);
    EXPECT_EQ(got.where, c.want.where) << c.name;
    EXPECT_EQ(got.index, c.want.index) << c.name;
  }
}

}  // namespace
}  // namespace fanfetch::http

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "h2/server_memory.hpp"

namespace fanfetch::h2 {
namespace {

// What a new connection to a server sends early and takes in all, after what the server's
// earlier connections showed.
TEST(h2_server_memory, new_connections_keep_within_what_the_server_showed) {
  struct memory_case {
    std::string name;
    std::function<void(server_memory&)> seen;
    std::uint32_t early;
    std::optional<std::size_t> budget;
  };
  const std::vector<memory_case> cases = {
      {"a server never met", [](server_memory&) {}, 100, std::nullopt},
      {"a limit of 10", [](server_memory& m) { m.saw_stream_limit(10); }, 10, std::nullopt},
      {"a limit above the ceiling", [](server_memory& m) { m.saw_stream_limit(1000); }, 100,
       std::nullopt},
      // Left to the connection, which words each request's failure after that limit.
      {"a limit of 0", [](server_memory& m) { m.saw_stream_limit(0); }, 100, std::nullopt},
      {"the latest limit",
       [](server_memory& m) {
         m.saw_stream_limit(10);
         m.saw_stream_limit(50);
       },
       50, std::nullopt},
      {"one request per connection", [](server_memory& m) { m.saw_rotation(1); }, 1, 1},
      {"a rotation after 5, under a limit of 3",
       [](server_memory& m) {
         m.saw_rotation(5);
         m.saw_stream_limit(3);
       },
       3, 5},
      // A GOAWAY that names no stream refused everything: the tries count that, not this.
      {"a GOAWAY before any request", [](server_memory& m) { m.saw_rotation(0); }, 100,
       std::nullopt},
      {"the latest rotation",
       [](server_memory& m) {
         m.saw_rotation(1);
         m.saw_rotation(7);
       },
       7, 7},
      {"a budget served whole without an end",
       [](server_memory& m) {
         m.saw_rotation(4);
         m.outgrew(4);
       },
       100, std::nullopt},
      // A connection made under an older budget says nothing of a newer one.
      {"an older budget outgrown",
       [](server_memory& m) {
         m.saw_rotation(4);
         m.saw_rotation(6);
         m.outgrew(4);
       },
       6, 6},
  };
  for (const auto& c : cases) {
    server_memory m;
    c.seen(m);
    EXPECT_EQ(m.early_streams(100), c.early) << c.name;
    EXPECT_EQ(m.requests_per_connection(), c.budget) << c.name;
  }
}

}  // namespace
}  // namespace fanfetch::h2

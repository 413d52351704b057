// h2::registry: sharing connections by destination and coordinating first dials.

#include <gtest/gtest.h>

#include "h2/registry.hpp"
#include "h2_test_client.hpp"

namespace fanfetch::h2::test {
namespace {

const std::string key = "https://example.test:443";

class H2Registry : public h2_fixture {
 protected:
  ~H2Registry() override { reg_.close_all(); }
  registry reg_;
};

TEST_F(H2Registry, WaitersDialThemselvesWhenTheSharedDialGivesNoConnection) {
  struct outcome_case {
    std::string name;
    bool http1;  // the server chose HTTP/1.1; otherwise the dial failed
  };
  for (const auto& tc : std::vector<outcome_case>{{"dial failed", false}, {"HTTP/1.1", true}}) {
    SCOPED_TRACE(tc.name);
    registry reg;
    auto first = run(reg.acquire(key));
    ASSERT_FALSE(first.conn);
    ASSERT_TRUE(first.ticket);
    auto waiter = spawn(reg.acquire(key));
    EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);  // waits for the dial
    if (tc.http1) {
      first.ticket->not_h2();
    } else {
      first.ticket.reset();
    }
    auto w = wait(waiter);
    EXPECT_FALSE(w.conn);
    EXPECT_FALSE(w.ticket);  // dials on its own
    EXPECT_EQ(reg.known_http1(key), tc.http1);
    // Later: an HTTP/1.1 destination is not waited for; after a failure, one dial is
    // coordinated again.
    auto later = run(reg.acquire(key));
    EXPECT_FALSE(later.conn);
    EXPECT_EQ(later.ticket.has_value(), !tc.http1);
  }
}

TEST_F(H2Registry, StopsOfferingAConnectionThatCannotTakeRequests) {
  start_server();
  auto a = open();
  reg_.add(key, a);
  EXPECT_EQ(reg_.find(key), a);

  server_->goaway(0, NGHTTP2_NO_ERROR);
  ASSERT_TRUE(eventually([&] { return reg_.find(key) == nullptr; }));

  auto b = open();
  reg_.add(key, b);
  EXPECT_EQ(reg_.find(key), b);
  server_->shutdown();
  ASSERT_TRUE(eventually([&] { return reg_.find(key) == nullptr; }));

  // With nothing to offer, the next request becomes the dialer.
  auto next = run(reg_.acquire(key));
  EXPECT_FALSE(next.conn);
  EXPECT_TRUE(next.ticket);
}

}  // namespace
}  // namespace fanfetch::h2::test

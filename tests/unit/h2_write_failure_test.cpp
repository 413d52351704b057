// An HTTP/2 connection whose write fails under a request: the request fails with one line
// that says so, and the connection takes no more. A broken pipe is the peer's close, as a
// read's EOF; any other failure is told in the stream's own words.

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include "h2_test_client.hpp"
#include "platform_texts.hpp"
#include "test_stream.hpp"

namespace fanfetch::h2::test {
namespace {

class h2_write_failure : public h2_fixture {};

TEST_F(h2_write_failure, fails_every_request_on_the_connection_with_one_line) {
  struct write_case {
    int code;
    bool names_the_write;  // "write tcp A->B: CAUSE", or the cause alone
    std::string cause;
  };
  const std::vector<write_case> cases = {
      {asio::error::connection_reset, true, fanfetch::test::write_reset_cause()},
#ifndef _WIN32
      // Windows' sockets report a peer's close to a write as a reset, never as a broken pipe.
      {asio::error::broken_pipe, false, "EOF"},
#endif
  };
  start_server();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cause);
    auto stream = std::make_unique<testing::test_stream>(server_->connect(ioc_));
    auto fail = stream->controls();
    auto opened = run(connection::open(ioc_.get_executor(), std::move(stream), settings{}));
    ASSERT_TRUE(opened.ok()) << opened.err().text;
    auto c = opened.value();
    conns_.push_back(c);
    // Once the settings exchange is over (open returns when the server's SETTINGS arrive,
    // perhaps before our acknowledgement is written), the request's frames are the first
    // to fail.
    ASSERT_TRUE(eventually([&] { return server_->settings_acknowledged(); }));
    fail->fail_writes = tc.code;
    auto got = run(fetch(c, "/bytes/10"));
    ASSERT_TRUE(got.err);
    if (tc.names_the_write) {
      EXPECT_TRUE(fanfetch::test::is_loopback_failure(got.err->text, "write", tc.cause))
          << got.err->text;
    } else {
      EXPECT_EQ(got.err->text, tc.cause);
    }
    EXPECT_FALSE(c->usable());
    // A request that comes later was never sent: it may go to another connection.
    auto later = run(fetch(c, "/bytes/10"));
    ASSERT_TRUE(later.err);
    EXPECT_EQ(later.err->kind, error_kind::unprocessed);
  }
}

}  // namespace
}  // namespace fanfetch::h2::test

// Requests sent on a new connection before the server's SETTINGS have arrived (connection::
// start): how many go out at once, and what becomes of them when the server's limit turns out
// lower, down to 0. The server here holds back everything it writes, its SETTINGS included,
// so that the client learns its limit only after its requests have gone out.

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <map>

#include "h2/h2_error.hpp"
#include "h2/resend.hpp"
#include "h2_test_client.hpp"
#include "net/tcp_stream.hpp"
#include "test_stream.hpp"

namespace fanfetch::h2::test {
namespace {

class h2_early_requests : public h2_fixture {
 protected:
  std::shared_ptr<connection> start(settings s = {}) { return start_on(server_->connect(ioc_), s); }

  std::shared_ptr<connection> start_on(std::unique_ptr<net::stream> stream, settings s = {}) {
    auto r = connection::start(ioc_.get_executor(), std::move(stream), s);
    if (!r) throw std::runtime_error("start failed: " + r.err().text);
    conns_.push_back(r.value());
    return r.value();
  }

  void end_case() {
    for (auto& c : conns_) c->close();
    conns_.clear();
    server_.reset();
  }

  // One request as the transport sends it on a connection: again on the same one while it is
  // usable and the resend policy allows.
  static asio::awaitable<fetched> fetch_resending(std::shared_ptr<connection> c, std::string path,
                                                  settings s) {
    resend_policy resend(s);
    for (;;) {
      auto got = co_await fetch(c, path);
      if (!got.err || !c->usable()) co_return got;
      const bool again = co_await resend.again(*got.err, false);
      if (!again) co_return got;
    }
  }
};

TEST_F(h2_early_requests, go_out_before_the_servers_settings_up_to_the_early_limit) {
  struct early_case {
    std::string name;
    std::uint32_t early_streams;
    std::size_t sent_early;  // of 5 requests
  };
  for (const auto& tc : std::vector<early_case>{{"all of them", 100, 5}, {"two", 2, 2}}) {
    SCOPED_TRACE(tc.name);
    start_server({.first_write_delay = 1000ms});
    auto c = start({.early_streams = tc.early_streams});
    std::vector<std::future<fetched>> tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(spawn(fetch(c, "/bytes/" + std::to_string(100 + i))));
    }
    ASSERT_TRUE(eventually([&] { return server_->requests().size() == tc.sent_early; }));
    // The server's SETTINGS are still held back: the client has not even seen them.
    EXPECT_FALSE(server_->settings_acknowledged());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server_->requests().size(), tc.sent_early);
    // The rest go out once the server's SETTINGS have come.
    for (int i = 0; i < 5; ++i) {
      auto got = wait(tasks[i]);
      ASSERT_FALSE(got.err) << got.err->text;
      EXPECT_EQ(got.bytes, 100u + i);
    }
    EXPECT_EQ(server_->requests().size(), 5u);
    end_case();
  }
}

TEST_F(h2_early_requests, server_with_a_lower_limit_refuses_the_excess_each_request_once) {
  struct limit_case {
    std::uint32_t limit;
    bool answered;  // else each fails with the limit's text
  };
  for (const auto& tc : std::vector<limit_case>{{1, true}, {0, false}}) {
    SCOPED_TRACE("limit " + std::to_string(tc.limit));
    start_server({.max_concurrent_streams = tc.limit, .first_write_delay = 300ms});
    const settings s{.retry_pause = 1ms};
    auto c = start(s);
    std::vector<std::future<fetched>> tasks;
    for (int i = 0; i < 5; ++i) {
      tasks.push_back(spawn(fetch_resending(c, "/bytes/" + std::to_string(100 + i), s)));
    }
    // All five are on the wire before the client can know the server's limit.
    ASSERT_TRUE(eventually([&] { return c->open_streams() == 5; }));
    for (int i = 0; i < 5; ++i) {
      auto got = wait(tasks[i]);
      if (tc.answered) {
        ASSERT_FALSE(got.err) << got.err->text;
        EXPECT_EQ(got.bytes, 100u + i);
      } else {
        ASSERT_TRUE(got.err);
        EXPECT_EQ(got.err->text, "http2: server allows no concurrent streams");
        EXPECT_EQ(got.err->kind, error_kind::unprocessed);
      }
    }
    // Processed exactly once each, never more at once than the server allows.
    std::map<std::string, int> processed;
    for (const auto& r : server_->requests()) ++processed[r.path()];
    EXPECT_EQ(processed.size(), tc.answered ? 5u : 0u);
    for (const auto& [path, times] : processed) EXPECT_EQ(times, 1) << path;
    EXPECT_LE(server_->peak_open_streams(), static_cast<int>(tc.limit));
    EXPECT_EQ(c->usable(), tc.answered);
    end_case();
  }
}

// A connection that ends before it ever worked takes requests from start() on all the same;
// each fails in the words the connection ended with, as its opening would have, and is not to
// be tried again elsewhere: here the requests come after the end, so none went out.
TEST_F(h2_early_requests, connection_that_never_worked_fails_each_request_in_its_own_words) {
  struct peer_case {
    std::string name;
    std::string sends;  // then the peer ends its side
    std::string text;
  };
  const std::vector<peer_case> cases = {
      {"speaks HTTP/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
       "http2: connection error: PROTOCOL_ERROR"},
      {"closes before its SETTINGS", "", "EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context peer_ctx;
    asio::ip::tcp::acceptor acceptor(peer_ctx, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(ioc_);
    client.connect(acceptor.local_endpoint());
    auto peer = acceptor.accept();
    asio::write(peer, asio::buffer(tc.sends));
    peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    auto c = start_on(std::make_unique<net::tcp_stream>(std::move(client)));
    ASSERT_TRUE(eventually([&] { return !c->usable(); }));
    for (int i = 0; i < 2; ++i) {
      auto got = run(fetch(c, "/"));
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err->text, tc.text);
      EXPECT_EQ(got.err->kind, error_kind::other);
    }
    end_case();
  }
}

// A request that comes while the session ends the connection over the peer's protocol error
// (its GOAWAY queued behind a write that has not gone out) waits for that end and fails with
// its words, not as a request to be sent elsewhere.
TEST_F(h2_early_requests, request_during_the_sessions_own_goaway_waits_for_the_end) {
  auto stream = std::make_unique<testing::test_stream>(ioc_.get_executor());
  stream->give("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  const auto controls = stream->controls();
  controls->hold_writes = true;
  auto c = start_on(std::move(stream));
  ASSERT_TRUE(eventually([&] { return !c->usable(); }));
  auto task = spawn(fetch(c, "/"));
  EXPECT_EQ(task.wait_for(50ms), std::future_status::timeout);
  controls->hold_writes = false;
  auto got = wait(task);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text, "http2: connection error: PROTOCOL_ERROR");
  EXPECT_EQ(got.err->kind, error_kind::other);
  end_case();
}

// Which refusals the limit of 0 words: only those of requests sent before the server's
// SETTINGS said 0; a refusal under a known limit, or by a server that allows streams, is the
// server's own.
TEST(h2_early_request_facts, refusal_by_a_limit_of_zero_is_worded_as_the_limit) {
  const std::string limit_text = "http2: server allows no concurrent streams";
  const std::string refused_text = "http2: stream reset by server: REFUSED_STREAM";
  struct facts_case {
    std::string name;
    bool early, zero_limit;
    std::uint32_t reset;
    std::string text;
  };
  const std::vector<facts_case> cases = {
      {"early, limit 0", true, true, NGHTTP2_REFUSED_STREAM, limit_text},
      {"early, limit above 0", true, false, NGHTTP2_REFUSED_STREAM, refused_text},
      {"sent under a known limit of 0", false, true, NGHTTP2_REFUSED_STREAM, refused_text},
      {"early, limit 0, other reset", true, true, NGHTTP2_PROTOCOL_ERROR,
       "http2: stream reset by server: PROTOCOL_ERROR"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto f = stream_failure_for({.event = stream_event::closed,
                                       .id = 3,
                                       .sent = true,
                                       .reset_code = tc.reset,
                                       .early = tc.early,
                                       .zero_limit = tc.zero_limit});
    EXPECT_EQ(f.err.text, tc.text);
    EXPECT_EQ(f.err.kind,
              tc.reset == NGHTTP2_REFUSED_STREAM ? error_kind::unprocessed : error_kind::other);
    EXPECT_FALSE(f.rotated);
  }
}

}  // namespace
}  // namespace fanfetch::h2::test

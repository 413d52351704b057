// h2::sender: the way from a URL's destination to an HTTP/2 answer, driven as the transport
// drives it: the sender says when to dial, the caller dials and hands the stream over.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <variant>

#include "h2/h2_error.hpp"
#include "h2/send.hpp"
#include "h2_test_client.hpp"

namespace fanfetch::h2::test {
namespace {

const std::string key = "https://example.test:443";

/// What the caller's dial gave: a connected stream, and whether the server chose "h2".
struct dialed {
  std::unique_ptr<net::stream> stream;
  bool h2 = false;
};
using dial_function = std::function<asio::awaitable<result<dialed>>()>;

struct sent {
  std::optional<response> answer;
  bool dialed_http1 = false;  // this task dialed and the server chose HTTP/1.1
};

/// Drives a sender as the transport does, with `dial` in place of the connector.
asio::awaitable<result<sent>> send_request(registry& reg, request req, dial_function dial,
                                           settings s = {}) {
  sender send(reg, key, req, s);
  auto next = co_await send.start();
  while (auto* duty = std::get_if<sender::must_dial>(&next)) {
    auto d = co_await dial();
    if (!d) co_return std::move(d).err();
    if (!d->h2) {
      duty->speaks_http1();
      d->stream->close();
      co_return sent{.answer = std::nullopt, .dialed_http1 = true};
    }
    next = co_await send.send_on(std::move(*duty), std::move(d->stream));
  }
  if (std::holds_alternative<sender::known_http1>(next)) co_return sent{};
  auto& answer = std::get<result<response>>(next);
  if (!answer) co_return std::move(answer).err();
  co_return sent{.answer = std::move(answer.value())};
}

class H2Send : public h2_fixture {
 protected:
  ~H2Send() override { reg_.close_all(); }

  // Stands in for TCP + TLS: a little slow, and the server's answer to ALPN is `h2_`.
  dial_function dial() {
    return [this]() -> asio::awaitable<result<dialed>> {
      ++dials_;
      co_await sleep_for(20ms);
      co_return dialed{server_->connect(ioc_), speaks_h2_};
    };
  }

  struct outcome {
    std::optional<error> err;
    bool answered = false;
    bool dialed_http1 = false;
    fetched body;
  };
  asio::awaitable<outcome> send(std::string path) {
    outcome out;
    auto r = co_await send_request(reg_, request{.authority = "example.test", .path = path}, dial(),
                                   settings_);
    if (!r) {
      out.err = r.err();
      co_return out;
    }
    out.dialed_http1 = r->dialed_http1;
    if (r->answer) {
      out.answered = true;
      auto body = std::move(r->answer->body);
      std::vector<char> buf(8192);
      for (;;) {
        auto rr = co_await body->read(std::span<char>(buf.data(), buf.size()));
        out.body.bytes += rr.n;
        if (rr.err) out.body.read_err = rr.err;
        if (rr.end || rr.err) break;
      }
      body->close();
    }
    co_return out;
  }

  registry reg_;
  settings settings_{.retry_pause = 1ms};
  std::atomic<int> dials_{0};
  bool speaks_h2_ = true;
};

TEST_F(H2Send, FirstRequestsWaitForOneDial) {
  start_server();
  std::vector<std::future<outcome>> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(spawn(send("/bytes/5000")));
  for (auto& t : tasks) {
    auto got = wait(t);
    ASSERT_FALSE(got.err) << got.err->text;
    ASSERT_TRUE(got.answered);
    EXPECT_EQ(got.body.bytes, 5000u);
  }
  EXPECT_EQ(dials_, 1);
  EXPECT_EQ(server_->connections(), 1u);
  EXPECT_EQ(server_->requests().size(), 6u);
}

TEST_F(H2Send, LeavesHttp1DestinationsToTheCaller) {
  start_server();
  speaks_h2_ = false;
  auto first = spawn(send("/"));
  auto second = spawn(send("/"));
  auto a = wait(first), b = wait(second);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  // One of them dialed and gets the stream to speak HTTP/1.1 on; the other waited for that
  // dial and now dials HTTP/1.1 itself, as does every later request, without waiting.
  EXPECT_FALSE(a.answered || b.answered);
  EXPECT_NE(a.dialed_http1, b.dialed_http1);
  EXPECT_EQ(dials_, 1);
  auto later = run(send("/"));
  EXPECT_FALSE(later.answered || later.dialed_http1);
  EXPECT_EQ(dials_, 1);
}

TEST_F(H2Send, SendsAgainOnlyWhatTheServerDidNotProcess) {
  start_server();
  struct resend_case {
    std::string path;
    std::string err;
    std::size_t requests;  // that reached the server
  };
  const std::vector<resend_case> cases = {
      // Refused every time: tried on the same (still usable) connection up to the bound.
      {"/refuse", "http2: stream reset by server: REFUSED_STREAM", 10},
      // Reset otherwise: the server may have acted on it, so it is not sent again.
      {"/rst", "http2: stream reset by server: CANCEL", 1},
  };
  std::size_t seen = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto got = run(send(tc.path));
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err->text, tc.err);
    seen += tc.requests;
    EXPECT_EQ(server_->requests().size(), seen);
  }
  EXPECT_EQ(dials_, 1);

  // Left out by GOAWAY: sent again on a new connection, where it is answered.
  auto held = spawn(send("/hold"));
  ASSERT_TRUE(eventually([&] { return server_->requests().size() == seen + 1; }));
  server_->goaway(0, NGHTTP2_NO_ERROR, 0);
  ASSERT_TRUE(eventually([&] { return server_->requests().size() == seen + 2; }));
  const auto again = server_->requests().back();
  EXPECT_EQ(again.conn, 1u);
  server_->respond(again.stream_id, 700, 1);
  auto got = wait(held);
  ASSERT_FALSE(got.err) << got.err->text;
  EXPECT_EQ(got.body.bytes, 700u);
  EXPECT_EQ(dials_, 2);
}

TEST_F(H2Send, RotatedConnectionsServeEveryRequestOnceAndAreShared) {
  // Every connection ends after 3 requests, the rest of those sent on it left out. Those
  // are sent again, as often as it takes, and the requests sent again together share the next
  // connection: about 12 / 3 connections, not one per request.
  start_server({.goaway_after = 3});
  constexpr int n = 12;
  std::vector<std::future<outcome>> tasks;
  for (int i = 0; i < n; ++i) tasks.push_back(spawn(send("/bytes/100?i=" + std::to_string(i))));
  for (auto& t : tasks) {
    auto got = wait(t);
    ASSERT_FALSE(got.err) << got.err->text;
    EXPECT_EQ(got.body.bytes, 100u);
  }
  std::map<std::string, int> served;
  for (const auto& r : server_->requests()) ++served[r.path()];
  EXPECT_EQ(served.size(), static_cast<std::size_t>(n));
  for (const auto& [path, times] : served) EXPECT_EQ(times, 1) << path;
  EXPECT_GE(server_->connections(), 4u);
  EXPECT_LE(server_->connections(), 6u);
  EXPECT_EQ(static_cast<std::size_t>(dials_), server_->connections());
}

// The tasks that waited for a dial that failed dial on their own; each connection they open
// is shared from then on, so a later request dials nothing.
TEST_F(H2Send, WaitersOfAFailedDialDialThemselvesAndShareWhatTheyOpen) {
  start_server();
  std::atomic<int> tries{0};
  const dial_function flaky = [&]() -> asio::awaitable<result<dialed>> {
    const bool first = tries++ == 0;
    co_await sleep_for(20ms);
    if (first) co_return error("dial tcp 127.0.0.1:443: connect: Connection refused");
    co_return dialed{server_->connect(ioc_), true};
  };
  auto send_flaky = [&]() -> asio::awaitable<result<sent>> {
    co_return co_await send_request(reg_, request{.authority = "example.test", .path = "/bytes/5"},
                                    flaky, settings_);
  };
  std::vector<std::future<result<sent>>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(spawn(send_flaky()));
  int failed = 0;
  for (auto& t : tasks) {
    auto got = wait(t);
    if (!got.ok()) {
      ++failed;
      EXPECT_EQ(got.err().text, "dial tcp 127.0.0.1:443: connect: Connection refused");
      continue;
    }
    ASSERT_TRUE(got->answer);
    got->answer->body->close();
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(tries, 3);
  auto later = run(send_flaky());
  ASSERT_TRUE(later.ok()) << later.err().text;
  EXPECT_TRUE(later->answer);
  later->answer->body->close();
  EXPECT_EQ(tries, 3);
}

TEST_F(H2Send, ReportsAFailedDialAsItIs) {
  auto got = run(send_request(reg_, request{.authority = "example.test", .path = "/"},
                              []() -> asio::awaitable<result<dialed>> {
                                co_return error("dial tcp 192.0.2.1:443: connect: timed out");
                              }));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().text, "dial tcp 192.0.2.1:443: connect: timed out");
}

}  // namespace
}  // namespace fanfetch::h2::test

// http::origin_pool's HTTP/2 side: the first requests to an "https" origin wait for one dial,
// its connection is shared, and what the server did not process is sent again. Requests are
// driven as the transport drives them: acquire a connection, then on an HTTP/2 one send and,
// on failure, ask h2::resend_policy whether to go round again; an HTTP/1.1 one is recorded
// and closed. The dial is a stand-in that connects to the test server.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <variant>

#include "h2/h2_error.hpp"
#include "h2/resend.hpp"
#include "h2_test_client.hpp"
#include "http/origin_pool.hpp"

namespace fanfetch::h2::test {
namespace {

using dial_step = std::function<asio::awaitable<result<http::opened_stream>>()>;

// A connection whose system says its round trip is long, as on a real link.
class long_link_stream final : public net::stream {
 public:
  explicit long_link_stream(std::unique_ptr<net::stream> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) override {
    return inner_->read_some(buf);
  }
  asio::awaitable<std::tuple<std::error_code, std::size_t>> write_all(
      asio::const_buffer buf) override {
    return inner_->write_all(buf);
  }
  asio::awaitable<net::wait_result> wait_readable() override { return inner_->wait_readable(); }
  void close() override { inner_->close(); }
  bool holds_unread() const override { return inner_->holds_unread(); }
  bool quiet() override { return inner_->quiet(); }
  std::optional<std::chrono::microseconds> link_round_trip() override {
    return std::chrono::microseconds(50ms);
  }
  error read_error(std::error_code ec) const override { return inner_->read_error(ec); }
  error write_error(std::error_code ec) const override { return inner_->write_error(ec); }

 private:
  std::unique_ptr<net::stream> inner_;
};

class http_origin_pool_h2 : public h2_fixture {
 protected:
  // Stands in for TCP + TLS: a little slow, and the server's answer to ALPN is `alpn_`.
  asio::awaitable<result<http::opened_stream>> dial_server() {
    ++dials_;
    co_await sleep_for(20ms);
    co_return http::opened_stream{server_->connect(ioc_), alpn_};
  }

  http::origin_pool make_pool() {
    return http::origin_pool(
        ioc_.get_executor(), {}, settings_,
        [this](const http::request_facts&, http::dial_hooks) { return dial_(); });
  }

  struct outcome {
    std::optional<error> err;
    bool answered = false;
    bool http1 = false;  // the pool gave an HTTP/1.1 connection
    bool http1_reused = false;
    fetched body;
  };

  // One request as the transport makes it.
  asio::awaitable<outcome> send(std::string path) { return send_on(pool_, std::move(path)); }
  asio::awaitable<outcome> send_on(http::origin_pool& pool, std::string path) {
    outcome out;
    resend_policy resend(settings_);
    for (;;) {
      auto leased = co_await pool.acquire(facts_);
      if (!leased) {
        out.err = leased.err();
        co_return out;
      }
      if (auto* shared = std::get_if<std::shared_ptr<connection>>(&leased.value())) {
        bool rotated = false;
        request req;
        req.target = path;
        req.host = "example.test";
        auto answer = co_await (*shared)->round_trip(req, &rotated);
        if (!answer) {
          if (co_await resend.again(answer.err(), rotated)) continue;
          out.err = answer.err();
          co_return out;
        }
        out.answered = true;
        auto body = std::move(answer->body);
        std::vector<char> buf(8192);
        for (;;) {
          auto rr = co_await body->read(std::span<char>(buf.data(), buf.size()));
          out.body.bytes += rr.n;
          if (rr.err) out.body.read_err = rr.err;
          if (rr.end || rr.err) break;
        }
        body->close();
        co_return out;
      }
      auto& conn = std::get<std::unique_ptr<http1::connection>>(leased.value());
      out.http1 = true;
      out.http1_reused = conn->reused;
      conn->stream().close();
      co_return out;
    }
  }

  // The HTTP/2 connection the pool gives for the origin.
  std::shared_ptr<connection> acquire_h2(http::origin_pool& pool) {
    auto leased = run(pool.acquire(facts_));
    if (!leased) throw std::runtime_error("acquire failed: " + leased.err().text);
    return std::get<std::shared_ptr<connection>>(leased.value());
  }

  const url url_ = url::parse("https://example.test/").value();
  const http::request_facts facts_ = http::facts_for(url_, proxy::route{});
  settings settings_{.retry_pause = 1ms};
  std::atomic<int> dials_{0};
  std::string alpn_ = "h2";
  dial_step dial_ = [this] { return dial_server(); };
  http::origin_pool pool_ = make_pool();  // closed before the fixture waits for the loop to end
};

TEST_F(http_origin_pool_h2, first_requests_wait_for_one_dial) {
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

// A server that allows 4 streams at once (as its SETTINGS say, and as the client assumes
// before them): the rest of 40 requests queue in the connection. On loopback they stay there;
// behind a long round trip, queued requests would wait several of them, and more connections
// are opened to carry them. When those cannot be opened, the first carries every request.
TEST_F(http_origin_pool_h2, opens_more_connections_only_when_the_link_makes_a_queue_slow) {
  settings_.early_streams = 4;
  enum shape { loopback, long_link, long_link_no_second };
  for (const shape link : {loopback, long_link, long_link_no_second}) {
    SCOPED_TRACE(link == loopback ? "loopback" : link == long_link ? "long link" : "no second");
    start_server({.max_concurrent_streams = 4});
    dials_ = 0;
    http::origin_pool pool = make_pool();
    dial_ = [this, link]() -> asio::awaitable<result<http::opened_stream>> {
      if (link == long_link_no_second && dials_ > 0) {
        ++dials_;
        co_return error("dial tcp: connection refused");
      }
      auto o = co_await dial_server();
      if (link != loopback) {
        o.value().stream = std::make_unique<long_link_stream>(std::move(o->stream));
      }
      co_return o;
    };
    std::vector<std::future<outcome>> tasks;
    for (int i = 0; i < 40; ++i) tasks.push_back(spawn(send_on(pool, "/bytes/100")));
    for (auto& t : tasks) {
      auto got = wait(t);
      ASSERT_FALSE(got.err) << got.err->text;
      EXPECT_EQ(got.body.bytes, 100u);
    }
    EXPECT_EQ(server_->requests().size(), 40u);
    if (link == long_link) {
      EXPECT_GE(dials_, 2);
      EXPECT_EQ(server_->connections(), static_cast<std::size_t>(dials_.load()));
    } else {
      EXPECT_EQ(server_->connections(), 1u);
    }
    if (link == loopback) {
      EXPECT_EQ(dials_, 1);
    }
    if (link == long_link_no_second) {
      EXPECT_GE(dials_, 2);
    }
    pool.close_all();
  }
}

TEST_F(http_origin_pool_h2, http1_origins_get_connections_of_their_own) {
  start_server();
  alpn_ = "http/1.1";
  auto first = spawn(send("/"));
  auto second = spawn(send("/"));
  auto a = wait(first), b = wait(second);
  ASSERT_FALSE(a.err) << a.err->text;
  ASSERT_FALSE(b.err) << b.err->text;
  // One of them dialed and speaks HTTP/1.1 on what it got; the other waited for that dial
  // and then dialed its own, as does every later request, without waiting.
  EXPECT_FALSE(a.answered || b.answered);
  EXPECT_TRUE(a.http1 && b.http1);
  EXPECT_FALSE(a.http1_reused || b.http1_reused);
  EXPECT_EQ(dials_, 2);
  auto later = run(send("/"));
  EXPECT_TRUE(later.http1);
  EXPECT_FALSE(later.answered);
  EXPECT_EQ(dials_, 3);
}

TEST_F(http_origin_pool_h2, sends_again_only_what_the_server_did_not_process) {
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

TEST_F(http_origin_pool_h2, rotated_connections_serve_every_request_once_and_are_shared) {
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
TEST_F(http_origin_pool_h2, waiters_of_a_failed_dial_dial_themselves_and_share_what_they_open) {
  start_server();
  std::atomic<int> tries{0};
  dial_ = [&]() -> asio::awaitable<result<http::opened_stream>> {
    const bool first = tries++ == 0;
    co_await sleep_for(20ms);
    if (first) co_return error("dial tcp 127.0.0.1:443: connect: Connection refused");
    co_return http::opened_stream{server_->connect(ioc_), "h2"};
  };
  std::vector<std::future<outcome>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(spawn(send("/bytes/5")));
  int failed = 0;
  for (auto& t : tasks) {
    auto got = wait(t);
    if (got.err) {
      ++failed;
      EXPECT_EQ(got.err->text, "dial tcp 127.0.0.1:443: connect: Connection refused");
      continue;
    }
    EXPECT_TRUE(got.answered);
    EXPECT_EQ(got.body.bytes, 5u);
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(tries, 3);
  auto later = run(send("/bytes/5"));
  ASSERT_FALSE(later.err) << later.err->text;
  EXPECT_TRUE(later.answered);
  EXPECT_EQ(tries, 3);
}

TEST_F(http_origin_pool_h2, reports_a_failed_dial_as_it_is) {
  dial_ = []() -> asio::awaitable<result<http::opened_stream>> {
    co_return error("dial tcp 192.0.2.1:443: connect: timed out");
  };
  auto got = run(send("/"));
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text, "dial tcp 192.0.2.1:443: connect: timed out");
}

// A waiter of a dial that gave no HTTP/2 connection (it failed, or the server chose HTTP/1.1)
// dials on its own. Later requests to an HTTP/1.1 origin dial at once, side by side; after a
// failure, the next ones wait for one dial again.
TEST_F(http_origin_pool_h2, waiters_dial_themselves_when_the_shared_dial_gives_no_connection) {
  start_server();
  struct outcome_case {
    std::string name;
    bool http1;  // the server chose HTTP/1.1; otherwise the dial failed
  };
  for (const auto& tc : std::vector<outcome_case>{{"dial failed", false}, {"HTTP/1.1", true}}) {
    SCOPED_TRACE(tc.name);
    dials_ = 0;
    std::atomic<bool> open{false};  // dials finish only once this is set
    dial_ = [&]() -> asio::awaitable<result<http::opened_stream>> {
      const int n = ++dials_;
      while (!open) co_await sleep_for(1ms);
      if (!tc.http1) co_return error("dial " + std::to_string(n) + ": connect: Connection refused");
      co_return http::opened_stream{server_->connect(ioc_), "http/1.1"};
    };
    http::origin_pool pool = make_pool();
    // What acquire gave: the error's text, or "HTTP/1.1".
    auto outcome_of = [](std::future<result<http::lease>>& f) -> std::string {
      auto r = f.get();
      if (!r) return r.err().text;
      auto* c = std::get_if<std::unique_ptr<http1::connection>>(&r.value());
      if (c == nullptr) return "HTTP/2";
      (*c)->stream().close();
      return "HTTP/1.1";
    };
    auto finish = [&](std::future<result<http::lease>>& f) {
      if (f.wait_for(5s) != std::future_status::ready) throw std::runtime_error("acquire hangs");
      return outcome_of(f);
    };

    auto first = spawn(pool.acquire(facts_));
    ASSERT_TRUE(eventually([&] { return dials_ == 1; }));
    auto waiter = spawn(pool.acquire(facts_));
    EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);  // waits for the dial
    EXPECT_EQ(dials_, 1);
    open = true;
    EXPECT_EQ(finish(first), tc.http1 ? "HTTP/1.1" : "dial 1: connect: Connection refused");
    // Dials on its own, and reports its own error.
    EXPECT_EQ(finish(waiter), tc.http1 ? "HTTP/1.1" : "dial 2: connect: Connection refused");
    EXPECT_EQ(dials_, 2);

    open = false;
    auto later_a = spawn(pool.acquire(facts_));
    auto later_b = spawn(pool.acquire(facts_));
    if (tc.http1) {
      EXPECT_TRUE(eventually([&] { return dials_ == 4; }));  // not waited for
    } else {
      ASSERT_TRUE(eventually([&] { return dials_ == 3; }));
      EXPECT_EQ(later_b.wait_for(30ms), std::future_status::timeout);
      EXPECT_EQ(dials_, 3);  // one dial coordinated again
    }
    open = true;
    finish(later_a);
    finish(later_b);
    EXPECT_EQ(dials_, 4);
  }
}

TEST_F(http_origin_pool_h2, stops_offering_a_connection_that_cannot_take_requests) {
  start_server();
  auto a = acquire_h2(pool_);
  EXPECT_EQ(acquire_h2(pool_), a);
  EXPECT_EQ(dials_, 1);

  server_->goaway(0, NGHTTP2_NO_ERROR);
  ASSERT_TRUE(eventually([&] { return !a->usable(); }));
  auto b = acquire_h2(pool_);
  EXPECT_NE(b, a);
  EXPECT_EQ(acquire_h2(pool_), b);
  EXPECT_EQ(dials_, 2);

  server_->shutdown();
  ASSERT_TRUE(eventually([&] { return !b->usable(); }));
  // With nothing to offer, the next request dials.
  EXPECT_NE(acquire_h2(pool_), b);
  EXPECT_EQ(dials_, 3);
}

}  // namespace
}  // namespace fanfetch::h2::test

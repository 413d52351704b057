#include <gtest/gtest.h>

#include "http/pool.hpp"
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_stream.hpp"

namespace fanfetch::http {
namespace {

using namespace std::chrono_literals;

// A stream that is never read or written here; it only records whether it was closed.
class fake_stream final : public net::stream {
 public:
  explicit fake_stream(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(
      asio::mutable_buffer) override {
    co_return std::tuple<std::error_code, std::size_t>{};
  }
  asio::awaitable<std::tuple<std::error_code, std::size_t>> write_all(asio::const_buffer) override {
    co_return std::tuple<std::error_code, std::size_t>{};
  }
  asio::awaitable<std::tuple<std::error_code>> wait_readable() override {
    co_return std::error_code{};
  }
  void close() override { *closed_ = true; }
  bool holds_unread() const override { return false; }
  error read_error(std::error_code) const override { return error("read"); }
  error write_error(std::error_code) const override { return error("write"); }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
};

// Makes connections to named destinations and remembers which of them were closed, and runs
// the event loop on which the pool's timer closes expired ones, as the program does.
struct fixture {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::thread runner{[this] { ioc.run(); }};
  ~fixture() {
    work.reset();
    ioc.stop();
    runner.join();
  }
  asio::any_io_executor ex() { return ioc.get_executor(); }

  std::vector<std::shared_ptr<std::atomic<bool>>> closed;
  std::vector<http1::connection*> made;

  std::unique_ptr<http1::connection> conn(const std::string& key) {
    closed.push_back(std::make_shared<std::atomic<bool>>(false));
    auto c = std::make_unique<http1::connection>(std::make_unique<fake_stream>(closed.back()), key);
    made.push_back(c.get());
    return c;
  }
  bool is_closed(std::size_t i) const { return *closed[i]; }
};

TEST(http_pool, gives_back_the_most_recent_idle_connection_of_the_destination_only) {
  fixture f;
  pool p(f.ex(), {});
  p.put(f.conn("h1"));
  p.put(f.conn("h1"));
  p.put(f.conn("h2"));
  EXPECT_EQ(p.take("h3"), nullptr);
  auto c = p.take("h1");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c.get(), f.made[1]);
  EXPECT_TRUE(c->reused);
  EXPECT_EQ(p.take("h1").get(), f.made[0]);
  EXPECT_EQ(p.take("h1"), nullptr);
  EXPECT_EQ(p.idle_count(), 1u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(f.is_closed(i)) << i;
}

TEST(http_pool, closes_a_connection_past_the_per_destination_limit) {
  fixture f;
  pool p(f.ex(), {.max_idle_per_host = 2, .max_idle_total = 100, .idle_timeout = 90s});
  for (int i = 0; i < 3; ++i) p.put(f.conn("h"));
  EXPECT_EQ(p.idle_count(), 2u);
  EXPECT_FALSE(f.is_closed(0));
  EXPECT_FALSE(f.is_closed(1));
  EXPECT_TRUE(f.is_closed(2));
}

TEST(http_pool, closes_the_oldest_idle_connection_past_the_total_limit) {
  fixture f;
  pool p(f.ex(), {.max_idle_per_host = 2, .max_idle_total = 100, .idle_timeout = 90s});
  for (int i = 0; i < 101; ++i) {
    p.put(f.conn("h" + std::to_string(i)));
    std::this_thread::sleep_for(1us);  // distinct idle times
  }
  EXPECT_EQ(p.idle_count(), 100u);
  EXPECT_TRUE(f.is_closed(0));
  for (std::size_t i = 1; i < 101; ++i) ASSERT_FALSE(f.is_closed(i)) << i;
  EXPECT_EQ(p.take("h0"), nullptr);
  EXPECT_NE(p.take("h100"), nullptr);
}

TEST(http_pool, expired_tcp_connection_is_closed_towards_the_peer) {
  // A real loopback connection, its io_context running elsewhere as in the program: the peer
  // sees the end of the stream once the idle time runs out.
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ioc), peer(ioc);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(peer);
  // A bound on the read below, should the pool never close the connection.
#ifdef _WIN32
  const DWORD five_seconds = 5000;
  ASSERT_EQ(setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO,
                       reinterpret_cast<const char*>(&five_seconds), sizeof five_seconds),
            0);
#else
  const timeval five_seconds{5, 0};
  ASSERT_EQ(
      setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &five_seconds, sizeof five_seconds),
      0);
#endif
  {
    pool p(ioc.get_executor(),
           {.max_idle_per_host = 2, .max_idle_total = 100, .idle_timeout = 50ms});
    p.put(std::make_unique<http1::connection>(std::make_unique<net::tcp_stream>(std::move(client)),
                                              "http://127.0.0.1:1"));
    char byte;
    std::error_code ec;
    peer.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_EQ(p.idle_count(), 0u);
    EXPECT_EQ(p.take("http://127.0.0.1:1"), nullptr);
  }
  work.reset();
  ioc.stop();
  runner.join();
}

TEST(http_pool, closes_each_idle_connection_when_its_own_time_runs_out) {
  // The timer is armed only when it is not already: "b" comes after the pool emptied and the
  // timer fired with nothing to close, "c" while the timer waits for "b".
  fixture f;
  pool p(f.ex(), {.max_idle_per_host = 2, .max_idle_total = 100, .idle_timeout = 50ms});
  p.put(f.conn("a"));
  auto taken = p.take("a");
  std::this_thread::sleep_for(100ms);
  p.put(f.conn("b"));
  std::this_thread::sleep_for(20ms);
  p.put(f.conn("c"));
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!(f.is_closed(1) && f.is_closed(2)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(f.is_closed(1));
  EXPECT_TRUE(f.is_closed(2));
  EXPECT_FALSE(f.is_closed(0));
  EXPECT_EQ(p.idle_count(), 0u);
}

TEST(http_pool, keeps_connections_that_have_not_been_idle_long) {
  fixture f;
  pool p(f.ex(), {.max_idle_per_host = 2, .max_idle_total = 100, .idle_timeout = 10s});
  p.put(f.conn("h"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(f.is_closed(0));
  EXPECT_NE(p.take("h"), nullptr);
}

TEST(http_pool, closes_what_it_still_holds_when_destroyed) {
  fixture f;
  {
    pool p(f.ex(), {});
    p.put(f.conn("a"));
    p.put(f.conn("b"));
  }
  EXPECT_TRUE(f.is_closed(0));
  EXPECT_TRUE(f.is_closed(1));
}

}  // namespace
}  // namespace fanfetch::http

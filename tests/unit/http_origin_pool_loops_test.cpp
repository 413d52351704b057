// http::origin_pool over several event loops: an HTTP/1.1 connection serves only requests of the
// loop it was opened on, the dials for a loop's waiting HTTPS requests run on that loop, and the
// idle limits hold for all loops together. Two loops, each run by a thread of its own as in the
// program; connections over test streams with no peer.

#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "http/origin_pool.hpp"
#include "test_stream.hpp"

namespace fanfetch::http {
namespace {

using namespace std::chrono_literals;

struct two_loops {
  std::array<asio::io_context, 2> ioc;
  std::array<asio::executor_work_guard<asio::io_context::executor_type>, 2> work{
      asio::make_work_guard(ioc[0]), asio::make_work_guard(ioc[1])};
  std::array<std::thread, 2> runner{std::thread([this] { ioc[0].run(); }),
                                    std::thread([this] { ioc[1].run(); })};
  ~two_loops() {
    for (std::size_t i = 0; i < 2; ++i) {
      work[i].reset();
      ioc[i].stop();
      runner[i].join();
    }
  }

  // The loop of each dial, in order; its streams' server chose `alpn`.
  std::string alpn = "http/1.1";
  std::mutex mu;
  std::vector<std::size_t> dialed_on;
  std::vector<std::shared_ptr<testing::stream_controls>> streams;  // of each connection made

  std::size_t loop_of(const asio::any_io_executor& ex) {
    return &asio::query(ex, asio::execution::context) == &ioc[1] ? 1 : 0;
  }

  origin_pool pool(idle_settings s = {}) {
    return origin_pool(
        {ioc[0].get_executor(), ioc[1].get_executor()}, s, {},
        [this](const request_facts&, dial_hooks) -> asio::awaitable<result<opened_stream>> {
          const auto ex = co_await asio::this_coro::executor;
          auto s = std::make_unique<testing::test_stream>(ex);
          {
            std::lock_guard lock(mu);
            dialed_on.push_back(loop_of(ex));
            streams.push_back(s->controls());
          }
          co_return opened_stream{std::move(s), alpn};
        });
  }

  std::deque<url> urls;  // the facts point into these
  request_facts facts(const std::string& host, const std::string& scheme = "http") {
    urls.push_back(url::parse(scheme + "://" + host + "/").value());
    return facts_for(urls.back(), proxy::route{});
  }

  // A connection to host made on `loop`, as a task there would give it back.
  std::unique_ptr<http1::connection> conn(const std::string& host, std::size_t loop) {
    auto s = std::make_unique<testing::test_stream>(ioc[loop].get_executor());
    {
      std::lock_guard lock(mu);
      streams.push_back(s->controls());
    }
    auto c = std::make_unique<http1::connection>(std::move(s), facts(host).pool_key);
    c->loop = loop;
    return c;
  }
  bool is_closed(std::size_t i) {
    std::lock_guard lock(mu);
    return streams[i]->closed;
  }

  // An HTTP/1.1 connection for a request of `loop`, as acquire hands it out.
  std::unique_ptr<http1::connection> acquire(origin_pool& p, const request_facts& f,
                                             std::size_t loop) {
    auto done = asio::co_spawn(ioc[loop], p.acquire(f), asio::use_future);
    if (done.wait_for(5s) != std::future_status::ready) throw std::runtime_error("acquire hangs");
    auto r = done.get();
    if (!r) throw std::runtime_error("acquire failed: " + r.err().text);
    auto* c = std::get_if<std::unique_ptr<http1::connection>>(&r.value());
    if (c == nullptr) throw std::runtime_error("acquire gave an HTTP/2 connection");
    return std::move(*c);
  }
  std::size_t dials() {
    std::lock_guard lock(mu);
    return dialed_on.size();
  }
};

TEST(http_origin_pool_loops, an_idle_connection_serves_requests_of_its_own_loop_only) {
  for (const std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    two_loops l;
    origin_pool p = l.pool();
    const request_facts f = l.facts("h", scheme);
    if (scheme == "https") {
      // Learn that the origin speaks HTTP/1.1, so that its requests wait for HTTP/1.1
      // connections rather than for the first dial.
      p.put(l.acquire(p, f, 0));
    } else {
      p.put(l.conn("h", 0));
    }
    auto* const kept = l.acquire(p, f, 0).release();
    p.put(std::unique_ptr<http1::connection>(kept));
    const std::size_t before = l.dials();

    auto other = l.acquire(p, f, 1);
    EXPECT_NE(other.get(), kept);
    EXPECT_EQ(other->loop, 1u);
    EXPECT_EQ(l.dials(), before + 1);
    EXPECT_EQ(l.dialed_on.back(), 1u);  // the dial for a waiter of loop 1 ran there

    auto own = l.acquire(p, f, 0);
    EXPECT_EQ(own.get(), kept);
    EXPECT_EQ(l.dials(), before + 1);
    p.close_all();
  }
}

TEST(http_origin_pool_loops, idle_limits_hold_for_all_loops_together) {
  struct put_on {
    std::string host;
    std::size_t loop;
  };
  struct case_ {
    const char* name;
    idle_settings limits;
    std::vector<put_on> puts;
    std::vector<std::size_t> closed;  // which connections end up closed, in order of puts
  };
  const idle_settings two_each{.max_idle_per_host = 2, .max_idle_total = 3, .idle_timeout = 90s};
  const std::vector<case_> cases = {
      {"a destination's third, on either loop",
       two_each,
       {{"a", 0}, {"a", 1}, {"a", 1}, {"a", 0}},
       {2, 3}},
      // The total reached: a loop makes room by closing its own oldest idle connection, never
      // another loop's; a loop that holds none closes the newcomer.
      {"the total, made room for on the same loop",
       two_each,
       {{"a", 0}, {"b", 1}, {"c", 1}, {"d", 1}},
       {1}},
      {"the total, on a loop that holds nothing",
       two_each,
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 0}},
       {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    two_loops l;
    origin_pool p = l.pool(c.limits);
    for (const auto& put : c.puts) p.put(l.conn(put.host, put.loop));
    std::vector<std::size_t> closed;
    for (std::size_t i = 0; i < c.puts.size(); ++i) {
      if (l.is_closed(i)) closed.push_back(i);
    }
    EXPECT_EQ(closed, c.closed);
    EXPECT_LE(p.idle_count(), c.limits.max_idle_total);
    // A connection taken from the pool makes room on any loop.
    const std::size_t idle = p.idle_count();
    auto taken = l.acquire(p, l.facts(c.puts.front().host), c.puts.front().loop);
    EXPECT_EQ(p.idle_count(), idle - 1);
    p.put(l.conn("e", c.puts.front().loop == 0 ? 1 : 0));
    EXPECT_EQ(p.idle_count(), idle);
    p.close_all();
  }
}

}  // namespace
}  // namespace fanfetch::http

// http::origin_pool's HTTP/1.1 side: idle connections (limits, expiry, the most recent one of
// the origin), and "https" origins whose server chose HTTP/1.1. Connections run over test
// streams with no peer, never read or written here, that record whether they were closed; the
// dial is a stand-in that opens such streams.

#include <gtest/gtest.h>

#include "http/client_error.hpp"
#include "http/origin_pool.hpp"
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "net/tcp_stream.hpp"
#include "test_stream.hpp"

namespace fanfetch::http {
namespace {

using namespace std::chrono_literals;

// Stands in for the connector: opens fake streams whose server chose `alpn`, each after
// `delay`, and counts its dials and how many of them overlapped at most. Once the delay is
// over it asks whether the dial is still wanted, as the connector does before a handshake,
// and stops when not.
struct fake_dialer {
  std::atomic<int> dials{0};
  std::atomic<int> dropped{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> peak_in_flight{0};
  // Set by the test between acquires only.
  std::string alpn;
  std::chrono::milliseconds delay{0};
  std::atomic<bool> asks_wanted{true};  // may change while a dial waits out its delay
  // Whether it tells a loopback round trip before its "handshake" and asks whether to go on.
  bool paces = false;
  std::vector<std::shared_ptr<testing::stream_controls>> dialed;  // of each stream dialed

  dial_function function() {
    return
        [this](const request_facts&, dial_hooks hooks) -> asio::awaitable<result<opened_stream>> {
          ++dials;
          if (paces && hooks.before_handshake && !hooks.before_handshake(20us)) {
            ++dropped;
            co_return dial_dropped();
          }
          const int now = ++in_flight;
          int peak = peak_in_flight.load();
          while (now > peak && !peak_in_flight.compare_exchange_weak(peak, now)) {
          }
          if (delay.count() > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, delay);
            co_await t.async_wait(asio::use_awaitable);
          }
          --in_flight;
          if (asks_wanted && hooks.still_wanted && !hooks.still_wanted()) {
            ++dropped;
            co_return dial_dropped();
          }
          auto s = std::make_unique<testing::test_stream>(co_await asio::this_coro::executor);
          dialed.push_back(s->controls());
          co_return opened_stream{std::move(s), alpn};
        };
  }
};

// Makes connections to named origins and remembers which of them were closed, and runs the
// event loop on which the pool's timer closes expired ones, as the program does.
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

  fake_dialer dialer;
  origin_pool pool(idle_settings s = {}) { return origin_pool(ex(), s, {}, dialer.function()); }

  std::deque<url> urls;  // the facts point into these
  request_facts facts(const std::string& host, const std::string& scheme = "http") {
    urls.push_back(url::parse(scheme + "://" + host + "/").value());
    return facts_for(urls.back(), proxy::route{});
  }

  std::vector<std::shared_ptr<testing::stream_controls>> streams;  // of each connection made
  std::vector<http1::connection*> made;

  std::unique_ptr<http1::connection> conn(const std::string& host) {
    auto s = std::make_unique<testing::test_stream>(ex());
    streams.push_back(s->controls());
    auto c = std::make_unique<http1::connection>(std::move(s), facts(host).pool_key);
    made.push_back(c.get());
    return c;
  }
  bool is_closed(std::size_t i) const { return streams[i]->closed; }

  result<lease> acquire(origin_pool& p, const request_facts& f, reuse r = reuse::idle_or_new) {
    auto done = asio::co_spawn(ioc, p.acquire(f, r), asio::use_future);
    if (done.wait_for(5s) != std::future_status::ready) throw std::runtime_error("acquire hangs");
    return done.get();
  }
  // An HTTP/1.1 connection for the request, as acquire hands it out.
  std::unique_ptr<http1::connection> acquire_http1(origin_pool& p, const request_facts& f,
                                                   reuse how = reuse::idle_or_new) {
    auto r = acquire(p, f, how);
    if (!r) throw std::runtime_error("acquire failed: " + r.err().text);
    auto* c = std::get_if<std::unique_ptr<http1::connection>>(&r.value());
    if (c == nullptr) throw std::runtime_error("acquire gave an HTTP/2 connection");
    return std::move(*c);
  }
  // The idle connection acquire takes for the origin; null when it dialed a new one instead.
  std::unique_ptr<http1::connection> take(origin_pool& p, const std::string& host) {
    const int before = dialer.dials;
    auto c = acquire_http1(p, facts(host));
    if (dialer.dials != before) return nullptr;
    return c;
  }
};

TEST(http_origin_pool, gives_back_the_most_recent_idle_connection_of_the_origin_only) {
  fixture f;
  origin_pool p = f.pool();
  p.put(f.conn("h1"));
  p.put(f.conn("h1"));
  p.put(f.conn("h2"));
  EXPECT_EQ(f.take(p, "h3"), nullptr);
  auto c = f.take(p, "h1");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c.get(), f.made[1]);
  EXPECT_TRUE(c->reused);
  EXPECT_EQ(f.take(p, "h1").get(), f.made[0]);
  EXPECT_EQ(f.take(p, "h1"), nullptr);
  EXPECT_EQ(p.idle_count(), 1u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(f.is_closed(i)) << i;
}

TEST(http_origin_pool, a_request_sent_again_dials_past_the_idle_connections) {
  fixture f;
  origin_pool p = f.pool();
  p.put(f.conn("h"));
  auto c = f.acquire_http1(p, f.facts("h"), reuse::new_only);
  EXPECT_NE(c.get(), f.made[0]);
  EXPECT_FALSE(c->reused);
  EXPECT_EQ(f.dialer.dials, 1);
  EXPECT_EQ(p.idle_count(), 1u);
  EXPECT_FALSE(f.is_closed(0));
}

TEST(http_origin_pool, closes_a_connection_past_the_per_origin_limit) {
  fixture f;
  origin_pool p = f.pool({.max_idle_per_host = 2, .max_idle_total = 100, .idle_timeout = 90s});
  for (int i = 0; i < 3; ++i) p.put(f.conn("h"));
  EXPECT_EQ(p.idle_count(), 2u);
  EXPECT_FALSE(f.is_closed(0));
  EXPECT_FALSE(f.is_closed(1));
  EXPECT_TRUE(f.is_closed(2));
}

TEST(http_origin_pool, closes_the_oldest_idle_connection_past_the_total_limit) {
  fixture f;
  origin_pool p = f.pool({.max_idle_per_host = 2, .max_idle_total = 100, .idle_timeout = 90s});
  for (int i = 0; i < 101; ++i) {
    p.put(f.conn("h" + std::to_string(i)));
    std::this_thread::sleep_for(1us);  // distinct idle times
  }
  EXPECT_EQ(p.idle_count(), 100u);
  EXPECT_TRUE(f.is_closed(0));
  for (std::size_t i = 1; i < 101; ++i) ASSERT_FALSE(f.is_closed(i)) << i;
  EXPECT_EQ(f.take(p, "h0"), nullptr);
  EXPECT_NE(f.take(p, "h100"), nullptr);
}

TEST(http_origin_pool, expired_tcp_connection_is_closed_towards_the_peer) {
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
    fake_dialer dialer;
    origin_pool p(ioc.get_executor(),
                  {.max_idle_per_host = 2, .max_idle_total = 100, .idle_timeout = 50ms}, {},
                  dialer.function());
    const url u = url::parse("http://127.0.0.1:1/").value();
    const request_facts facts = facts_for(u, proxy::route{});
    p.put(std::make_unique<http1::connection>(std::make_unique<net::tcp_stream>(std::move(client)),
                                              facts.pool_key));
    char byte;
    std::error_code ec;
    peer.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_EQ(p.idle_count(), 0u);
    // Nothing idle is left for the origin: the next request dials.
    auto next = asio::co_spawn(ioc, p.acquire(facts), asio::use_future);
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    auto leased = next.get();
    ASSERT_TRUE(leased.ok()) << leased.err().text;
    EXPECT_EQ(dialer.dials, 1);
    EXPECT_FALSE(std::get<std::unique_ptr<http1::connection>>(leased.value())->reused);
  }
  work.reset();
  ioc.stop();
  runner.join();
}

TEST(http_origin_pool, closes_each_idle_connection_when_its_own_time_runs_out) {
  // The timer is armed only when it is not already: "b" comes after the pool emptied and the
  // timer fired with nothing to close, "c" while the timer waits for "b".
  fixture f;
  origin_pool p = f.pool({.max_idle_per_host = 2, .max_idle_total = 100, .idle_timeout = 50ms});
  p.put(f.conn("a"));
  auto taken = f.take(p, "a");
  ASSERT_NE(taken, nullptr);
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

TEST(http_origin_pool, keeps_connections_that_have_not_been_idle_long) {
  fixture f;
  origin_pool p = f.pool({.max_idle_per_host = 2, .max_idle_total = 100, .idle_timeout = 10s});
  p.put(f.conn("h"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(f.is_closed(0));
  EXPECT_NE(f.take(p, "h"), nullptr);
}

TEST(http_origin_pool, closes_what_it_still_holds_when_destroyed) {
  fixture f;
  {
    origin_pool p = f.pool();
    p.put(f.conn("a"));
    p.put(f.conn("b"));
  }
  EXPECT_TRUE(f.is_closed(0));
  EXPECT_TRUE(f.is_closed(1));
}

TEST(http_origin_pool, expires_connections_kept_after_close_all) {
  // close_all stops the timer; a connection kept afterwards must start it again.
  fixture f;
  origin_pool p = f.pool({.max_idle_per_host = 2, .max_idle_total = 100, .idle_timeout = 50ms});
  p.put(f.conn("a"));
  p.close_all();
  EXPECT_TRUE(f.is_closed(0));
  EXPECT_EQ(p.idle_count(), 0u);
  p.put(f.conn("b"));
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!f.is_closed(1) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(f.is_closed(1));
  EXPECT_EQ(p.idle_count(), 0u);
}

// An "https" origin whose first dial brings HTTP/1.1 (chosen by ALPN, or no ALPN answer at
// all) is remembered: its requests then go the HTTP/1.1 way, taking an idle connection or
// dialing at once, side by side, rather than one after another behind a shared dial.
TEST(http_origin_pool, remembers_an_https_origin_whose_server_chose_http1) {
  for (const std::string alpn : {"http/1.1", ""}) {
    SCOPED_TRACE("alpn \"" + alpn + "\"");
    fixture f;
    f.dialer.alpn = alpn;
    origin_pool p = f.pool();
    const request_facts facts = f.facts("example.test", "https");

    auto first = f.acquire_http1(p, facts);
    EXPECT_FALSE(first->reused);
    EXPECT_EQ(f.dialer.dials, 1);
    http1::connection* const kept = first.get();
    p.put(std::move(first));

    auto again = f.acquire_http1(p, facts);
    EXPECT_EQ(again.get(), kept);
    EXPECT_TRUE(again->reused);
    EXPECT_EQ(f.dialer.dials, 1);

    // Nothing idle now: two requests dial their own connections at the same time.
    f.dialer.delay = 100ms;
    auto a = asio::co_spawn(f.ioc, p.acquire(facts), asio::use_future);
    auto b = asio::co_spawn(f.ioc, p.acquire(facts), asio::use_future);
    ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
    for (auto* done : {&a, &b}) {
      auto leased = done->get();
      ASSERT_TRUE(leased.ok()) << leased.err().text;
      EXPECT_TRUE(std::holds_alternative<std::unique_ptr<http1::connection>>(leased.value()));
    }
    EXPECT_EQ(f.dialer.dials, 3);
    EXPECT_EQ(f.dialer.peak_in_flight, 2);
  }
}

// A server known to choose HTTP/1.1 whose new connection chooses "h2" is not spoken to in a
// protocol its origin's requests no longer expect: the request fails, the connection is
// closed, and the origin stays known for HTTP/1.1.
TEST(http_origin_pool, refuses_h2_from_an_origin_known_to_speak_http1) {
  fixture f;
  f.dialer.alpn = "http/1.1";
  origin_pool p = f.pool();
  const request_facts facts = f.facts("example.test", "https");
  auto first = f.acquire_http1(p, facts);

  f.dialer.alpn = "h2";
  auto refused = f.acquire(p, facts);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().text, "http: server selected unsupported application protocol \"h2\"");
  EXPECT_EQ(f.dialer.dials, 2);
  EXPECT_TRUE(f.dialer.dialed.back()->closed);

  http1::connection* const kept = first.get();
  p.put(std::move(first));
  EXPECT_EQ(f.acquire_http1(p, facts).get(), kept);
  EXPECT_EQ(f.dialer.dials, 2);
}

// An "https" request to an origin known to speak HTTP/1.1 that finds nothing idle takes the
// first connection that is ready: here one given back while its own dial is still under way,
// which then stops before its handshake, or, when it gets that far, is kept idle.
TEST(http_origin_pool, an_https_request_takes_a_connection_given_back_before_its_own) {
  for (const bool dial_asks : {true, false}) {
    SCOPED_TRACE(dial_asks ? "the dial asks whether it is wanted" : "the dial does not ask");
    fixture f;
    f.dialer.alpn = "http/1.1";
    origin_pool p = f.pool();
    const request_facts facts = f.facts("example.test", "https");
    auto first = f.acquire_http1(p, facts);
    http1::connection* const given_back = first.get();

    f.dialer.delay = 300ms;
    auto waiting = asio::co_spawn(f.ioc, p.acquire(facts), asio::use_future);
    std::this_thread::sleep_for(50ms);
    f.dialer.asks_wanted = dial_asks;
    p.put(std::move(first));
    ASSERT_EQ(waiting.wait_for(200ms), std::future_status::ready);
    auto leased = waiting.get();
    ASSERT_TRUE(leased.ok()) << leased.err().text;
    auto* conn = std::get_if<std::unique_ptr<http1::connection>>(&leased.value());
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->get(), given_back);

    std::this_thread::sleep_for(400ms);  // the dial's delay is over
    EXPECT_EQ(f.dialer.dials, 2);
    if (dial_asks) {
      EXPECT_EQ(f.dialer.dropped, 1);
      EXPECT_EQ(p.idle_count(), 0u);
    } else {
      EXPECT_EQ(p.idle_count(), 1u);
    }
  }
}

// A dial for a waiting request waits before it begins while the connections lent out would
// serve the request sooner than a new one could open; a connection given back then serves
// the request, and the dial never begins.
TEST(http_origin_pool, a_dial_waits_to_begin_while_lent_connections_serve) {
  fixture f;
  f.dialer.alpn = "http/1.1";
  f.dialer.paces = true;
  origin_pool p = f.pool();
  const request_facts facts = f.facts("example.test", "https");
  p.put(f.acquire_http1(p, facts));
  auto lent = f.acquire_http1(p, facts);  // the idle one
  http1::connection* const given_back = lent.get();
  EXPECT_EQ(f.dialer.dials, 1);

  auto waiting = asio::co_spawn(f.ioc, p.acquire(facts), asio::use_future);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(f.dialer.dials, 1);  // the second waits to begin
  p.put(std::move(lent));
  ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
  auto leased = waiting.get();
  ASSERT_TRUE(leased.ok()) << leased.err().text;
  EXPECT_EQ(std::get<std::unique_ptr<http1::connection>>(leased.value()).get(), given_back);
  std::this_thread::sleep_for(200ms);  // past the time a stall would let it go
  EXPECT_EQ(f.dialer.dials, 1);
}

// A dial that waits begins once nothing lent or opening has made progress for a while: a
// connection lent to a server that does not answer holds no other request back for long.
TEST(http_origin_pool, a_waiting_dial_goes_on_when_the_lent_connections_stall) {
  fixture f;
  f.dialer.alpn = "http/1.1";
  f.dialer.paces = true;
  origin_pool p = f.pool();
  const request_facts facts = f.facts("example.test", "https");
  p.put(f.acquire_http1(p, facts));
  auto lent = f.acquire_http1(p, facts);  // never given back

  const auto started = std::chrono::steady_clock::now();
  auto own = f.acquire_http1(p, facts);
  EXPECT_NE(own.get(), lent.get());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_EQ(f.dialer.dials, 2);
}

}  // namespace
}  // namespace fanfetch::http

// The lookup thread pool and the coroutine wait on it, with a scripted lookup function in
// place of getaddrinfo: lookups run at once, lookups of one name are asked once, a wait ends at
// its deadline while the lookup goes on, a late answer goes nowhere, and a lookup nobody waits
// for any more is not asked.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/lookup.hpp"
#include "net/resolver.hpp"

namespace fanfetch::net {
namespace {

using namespace std::chrono_literals;

// A lookup function whose answers are held back until the test releases them.
struct gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> inside{0};  // lookups blocked in the function now
  std::atomic<int> calls{0};

  lookup_function fn(lookup_answer answer) {
    return [this, answer](const std::string&) {
      ++calls;
      ++inside;
      std::unique_lock lock(m);
      cv.wait(lock, [this] { return open; });
      --inside;
      return answer;
    };
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  // Waits until n lookups are blocked inside the function at once (or a second has passed).
  bool reach(int n) {
    for (int i = 0; i < 1000 && inside.load() < n; ++i) std::this_thread::sleep_for(1ms);
    return inside.load() >= n;
  }
};

lookup_answer loopback() {
  return {{asio::ip::make_address("127.0.0.1")}, {}};
}

// A waiter that runs a function. The resolver holds waiters weakly, so a test keeps its
// waiters (in `keep`) for as long as they are to want their answers.
struct call_waiter final : lookup_waiter {
  explicit call_waiter(std::function<void(const lookup_answer&)> f) : fn(std::move(f)) {}
  void answered(const lookup_answer& a) override { fn(a); }
  std::function<void(const lookup_answer&)> fn;
};

using waiters = std::vector<std::shared_ptr<lookup_waiter>>;

std::weak_ptr<lookup_waiter> keep(waiters& kept, std::function<void(const lookup_answer&)> f) {
  kept.push_back(std::make_shared<call_waiter>(std::move(f)));
  return kept.back();
}

TEST(net_resolver, starts_no_thread_before_the_first_lookup) {
  resolver res;
  EXPECT_EQ(res.threads(), 0u);
}

TEST(net_resolver, runs_lookups_of_distinct_names_at_once_up_to_its_bound) {
  gate g;
  resolver res({.max_threads = 8, .idle_exit = 5s, .lookup = g.fn(loopback())});
  std::atomic<int> answered{0};
  waiters kept;
  for (int i = 0; i < 12; ++i) {
    res.lookup("n" + std::to_string(i) + ".test",
               keep(kept, [&](const lookup_answer&) { ++answered; }));
  }
  // Eight block at once; the other four wait for a thread rather than a ninth being made.
  ASSERT_TRUE(g.reach(8));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(g.inside.load(), 8);
  EXPECT_EQ(res.threads(), 8u);
  g.release();
  for (int i = 0; i < 1000 && answered.load() < 12; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(answered.load(), 12);
  EXPECT_EQ(g.calls.load(), 12);
}

TEST(net_resolver, asks_once_for_a_name_already_in_flight_and_then_forgets_the_answer) {
  gate g;
  resolver res({.max_threads = 8, .idle_exit = 5s, .lookup = g.fn(loopback())});
  std::atomic<int> answered{0};
  waiters kept;
  for (int i = 0; i < 5; ++i) {
    res.lookup("same.test", keep(kept, [&](const lookup_answer& a) {
                 EXPECT_EQ(a.addresses, loopback().addresses);
                 ++answered;
               }));
  }
  ASSERT_TRUE(g.reach(1));
  g.release();
  for (int i = 0; i < 1000 && answered.load() < 5; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(answered.load(), 5);
  EXPECT_EQ(res.lookups_started(), 1u);
  // No cache: once answered, the name is asked again.
  std::promise<void> again;
  res.lookup("same.test", keep(kept, [&](const lookup_answer&) { again.set_value(); }));
  again.get_future().wait();
  EXPECT_EQ(res.lookups_started(), 2u);
}

// With every thread held by a lookup that does not return, the lookups queued behind it whose
// waiters have given up are dropped unasked when the thread comes free: a name nobody waits
// for any more does not take a thread from the next one that somebody does.
TEST(net_resolver, drops_queued_lookups_that_nobody_waits_for_any_more) {
  gate g;
  std::mutex m;
  std::vector<std::string> asked;
  const lookup_function held = g.fn(loopback());
  resolver res({.max_threads = 1, .idle_exit = 5s, .lookup = [&](const std::string& host) {
                  {
                    std::lock_guard lock(m);
                    asked.push_back(host);
                  }
                  return held(host);
                }});
  waiters kept;
  std::promise<void> answered;
  res.lookup("stuck.test", keep(kept, [](const lookup_answer&) {}));
  ASSERT_TRUE(g.reach(1));
  for (int i = 0; i < 3; ++i) {
    waiters gone;  // given up before a thread came
    res.lookup("gone" + std::to_string(i) + ".test", keep(gone, [](const lookup_answer&) {
                 ADD_FAILURE() << "answer for a waiter that is gone";
               }));
  }
  res.lookup("wanted.test", keep(kept, [&](const lookup_answer&) { answered.set_value(); }));
  // A name that one waiter gave up on but another still waits for is still asked.
  {
    waiters gone;
    res.lookup("half.test", keep(gone, [](const lookup_answer&) {}));
  }
  std::promise<void> half_answered;
  res.lookup("half.test", keep(kept, [&](const lookup_answer&) { half_answered.set_value(); }));
  g.release();
  // The one thread takes the queue in order, so once half.test, the last, is answered, every
  // host before it has been asked or dropped.
  answered.get_future().wait();
  half_answered.get_future().wait();
  std::lock_guard lock(m);
  EXPECT_EQ(asked, (std::vector<std::string>{"stuck.test", "wanted.test", "half.test"}));
  EXPECT_EQ(res.lookups_started(), 3u);
}

TEST(net_resolver, idle_threads_end) {
  resolver res({.max_threads = 4, .idle_exit = 20ms, .lookup = [](const std::string&) {
                  return loopback();
                }});
  std::promise<void> done;
  waiters kept;
  res.lookup("a.test", keep(kept, [&](const lookup_answer&) { done.set_value(); }));
  done.get_future().wait();
  for (int i = 0; i < 1000 && res.threads() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(res.threads(), 0u);
}

result<std::vector<asio::ip::address>> wait_for(resolver& res, const std::string& host,
                                                std::chrono::milliseconds limit) {
  asio::io_context ioc;
  auto done = asio::co_spawn(asio::make_strand(ioc), lookup(res, host, clock::now() + limit),
                             asio::use_future);
  ioc.run();
  return done.get();
}

TEST(net_lookup, texts_of_answers) {
  struct row {
    lookup_answer answer;
    std::string text;  // empty: success
  };
  const std::vector<row> rows = {
      {loopback(), ""},
      {{{}, "no such host"}, "dial tcp: lookup x.test: no such host"},
      {{{}, "Temporary failure in name resolution"},
       "dial tcp: lookup x.test: Temporary failure in name resolution"},
  };
  for (const auto& r : rows) {
    resolver res({.max_threads = 2, .idle_exit = 5s, .lookup = [&](const std::string&) {
                    return r.answer;
                  }});
    auto got = wait_for(res, "x.test", 5s);
    if (r.text.empty()) {
      ASSERT_TRUE(got.ok()) << got.err().text;
      EXPECT_EQ(got.value(), r.answer.addresses);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err().text, r.text);
    }
  }
}

// The wait ends at the deadline although the lookup has not returned; the lookup's late
// answer then finds nobody waiting, after the io_context is gone. Under AddressSanitizer this
// also shows that nothing of the wait leaks or is used after it ended.
TEST(net_lookup, gives_up_at_the_deadline_and_drops_the_late_answer) {
  gate g;
  resolver res({.max_threads = 2, .idle_exit = 5s, .lookup = g.fn(loopback())});
  const auto start = clock::now();
  auto got = wait_for(res, "slow.test", 100ms);
  const auto waited = clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().text, "dial tcp: lookup slow.test: i/o timeout");
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 1s);
  EXPECT_EQ(g.inside.load(), 1);  // still looking up
  g.release();
  for (int i = 0; i < 1000 && g.inside.load() > 0; ++i) std::this_thread::sleep_for(1ms);
  // A second wait on the same name starts a new lookup and gets its answer.
  auto again = wait_for(res, "slow.test", 5s);
  EXPECT_TRUE(again.ok());
}

// A URL whose name is slow does not hold up a URL whose name answers at once.
TEST(net_lookup, a_slow_name_does_not_hold_up_another) {
  gate g;
  const lookup_function slow = g.fn(loopback());
  resolver res({.max_threads = 4, .idle_exit = 5s, .lookup = [&](const std::string& host) {
                  return host == "slow.test" ? slow(host) : loopback();
                }});
  asio::io_context ioc;
  auto slow_wait = asio::co_spawn(asio::make_strand(ioc),
                                  lookup(res, "slow.test", clock::now() + 5s), asio::use_future);
  auto quick_wait = asio::co_spawn(asio::make_strand(ioc),
                                   lookup(res, "quick.test", clock::now() + 5s), asio::use_future);
  std::thread runner([&] { ioc.run(); });
  ASSERT_EQ(quick_wait.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(quick_wait.get().ok());
  EXPECT_EQ(slow_wait.wait_for(0s), std::future_status::timeout);
  g.release();
  EXPECT_TRUE(slow_wait.get().ok());
  runner.join();
}

// Only the hosts file's localhost: DNS answers are tested in the namespace rig (tests/e2e),
// where the DNS server is on loopback. Through a resolver with its usual settings, so that
// getaddrinfo runs on a lookup thread's small stack (under the sanitizers too).
TEST(net_lookup, system_resolver_reads_the_hosts_file) {
  resolver res;
  auto local = wait_for(res, "localhost", 5s);
  ASSERT_TRUE(local.ok()) << local.err().text;
  ASSERT_FALSE(local.value().empty());
  for (const auto& a : local.value()) EXPECT_TRUE(a.is_loopback()) << a.to_string();
}

}  // namespace
}  // namespace fanfetch::net

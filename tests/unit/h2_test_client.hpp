#pragma once
// The client side of the h2 tests: an io_context run by two threads, each task on its own
// strand as in the program, and a fetch that reads a body the way the program's task does.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>

#include "h2/connection.hpp"
#include "h2_test_server.hpp"
#include "http/gzip_body.hpp"

namespace fanfetch::h2::test {

using namespace std::chrono_literals;

struct fetch_plan {
  std::string_view authorization{}, referer{};
  std::size_t read_size = 8192;
  std::size_t close_after = std::numeric_limits<std::size_t>::max();  // then close the body
  std::chrono::milliseconds first_pause{0};  // before the first read: a slow reader
  const std::atomic<bool>* start = nullptr;  // given: no read before it is set
  std::size_t pause_every = 0;               // then pause this often (bytes)...
  std::chrono::milliseconds pause{0};        // ...for this long
  bool keep_text = false;
  bool gunzip = false;  // read through http::gzip_body, as the transport would
};

struct fetched {
  std::optional<error> err;  // the round trip failed
  int status = 0;
  int version_major = 0;
  field_list fields;
  std::size_t bytes = 0;
  bool bytes_match = true;  // every byte equal to body_byte(i)
  std::string text;
  std::optional<error> read_err;
};

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

inline asio::awaitable<fetched> fetch(std::shared_ptr<connection> c, std::string path,
                                      fetch_plan plan = {}) {
  fetched out;
  auto resp = co_await c->round_trip(request{.target = path,
                                             .host = "example.test",
                                             .authorization = plan.authorization,
                                             .referer = plan.referer,
                                             .proxy_authorization = {}});
  if (!resp) {
    out.err = resp.err();
    co_return out;
  }
  out.status = resp->head.status;
  out.version_major = resp->head.version_major;
  for (const auto& f : resp->head.headers) out.fields.emplace_back(f.name, f.value);
  std::unique_ptr<message::body> body = std::move(resp->body);
  if (plan.gunzip) body = std::make_unique<http::gzip_body>(std::move(body));

  if (plan.first_pause.count() > 0) co_await sleep_for(plan.first_pause);
  while (plan.start != nullptr && !plan.start->load()) co_await sleep_for(1ms);
  std::vector<char> buf(plan.read_size);
  std::size_t next_pause = plan.pause_every;
  while (out.bytes < plan.close_after) {
    auto r = co_await body->read(std::span<char>(buf.data(), buf.size()));
    if (!is_body(out.bytes, buf.data(), r.n)) out.bytes_match = false;
    if (plan.keep_text) out.text.append(buf.data(), r.n);
    out.bytes += r.n;
    if (r.err) {
      out.read_err = r.err;
      break;
    }
    if (r.end) break;
    if (plan.pause_every > 0 && out.bytes >= next_pause) {
      next_pause += plan.pause_every;
      co_await sleep_for(plan.pause);
    }
  }
  body->close();
  co_return out;
}

class h2_fixture : public ::testing::Test {
 protected:
  h2_fixture() : guard_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~h2_fixture() override { shutdown(); }

  void start_server(server_options o = {}) { server_ = std::make_unique<test_server>(o); }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(ioc_), std::move(a), asio::use_future);
  }

  /// The task's outcome; a task still running after 5 s fails the test.
  template <class T>
  T wait(std::future<T>& f) {
    if (f.wait_for(5s) != std::future_status::ready) throw std::runtime_error("task timed out");
    return f.get();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = spawn(std::move(a));
    return wait(f);
  }

  result<std::shared_ptr<connection>> try_open(settings s = {}) {
    auto r = run(connection::open(ioc_.get_executor(), server_->connect(ioc_), s));
    if (r) conns_.push_back(r.value());
    return r;
  }
  std::shared_ptr<connection> open(settings s = {}) {
    auto r = try_open(s);
    if (!r) throw std::runtime_error("open failed: " + r.err().text);
    return r.value();
  }

  /// Polls cond until it holds, for at most 2 s.
  template <class F>
  bool eventually(F cond) {
    for (int i = 0; i < 2000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return cond();
  }

  void shutdown() {
    for (auto& c : conns_) c->close();
    conns_.clear();
    server_.reset();
    guard_.reset();
    if (!eventually([this] { return ioc_.stopped(); })) {
      ADD_FAILURE() << "client work left after the test";
      ioc_.stop();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::unique_ptr<test_server> server_;
  std::vector<std::shared_ptr<connection>> conns_;
};

}  // namespace fanfetch::h2::test

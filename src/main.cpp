// fanfetch: fetches every URL given on the command line at once and prints, as each one
// finishes, the seconds it took, the size of its body and the URL (or the error that stopped
// it), then the total elapsed time.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fetch.hpp"
#include "http/client.hpp"
#include "platform/clock.hpp"
#include "platform/command_line.hpp"
#include "platform/console.hpp"
#include "platform/cores.hpp"
#include "platform/limits.hpp"
#include "platform/signals.hpp"
#include "text/format.hpp"

#ifdef FANFETCH_COVERAGE
// From clang's profile runtime, linked into coverage builds only.
extern "C" int __llvm_profile_write_file(void);
#endif

// AddressSanitizer builds (GCC says so with __SANITIZE_ADDRESS__, clang with __has_feature)
// carry LeakSanitizer, whose check runs from an exit hook that _Exit skips.
#if defined(__SANITIZE_ADDRESS__)
#define FANFETCH_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FANFETCH_LEAK_CHECK 1
#endif
#endif
#ifdef FANFETCH_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The event loops: one io_context each, run by one thread of its own.
class loops {
 public:
  explicit loops(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      // A hint of 1: the loop is run by one thread only.
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
    }
  }
  std::size_t size() const { return contexts_.size(); }
  std::vector<asio::any_io_executor> executors() const {
    std::vector<asio::any_io_executor> all;
    for (const auto& c : contexts_) all.push_back(c->get_executor());
    return all;
  }
  asio::io_context& operator[](std::size_t i) { return *contexts_[i]; }
  // Runs loop 0 on this thread and every other loop on a thread of its own, until stop().
  // The other threads do not end: once their loop has run out they say so and wait, and the
  // process ends with them waiting. A thread that ends runs the destructors of its
  // thread-local objects, which the MinGW runtime faults in at times (under wine, after the
  // elapsed line), and nothing they hold needs taking apart before the exit.
  void run() {
    std::atomic<std::size_t> finished{0};
    for (std::size_t i = 1; i < size(); ++i) {
      workers_.emplace_back([this, i, &finished] {
        run_one(i);
        finished.fetch_add(1);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
      });
    }
    run_one(0);
    while (finished.load() < size() - 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void stop() {
    for (auto& c : contexts_) c->stop();
  }
  // The loop whose thread this is.
  static std::size_t current() { return current_; }

 private:
  void run_one(std::size_t i) {
    current_ = i;
    contexts_[i]->run();
  }
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::thread> workers_;  // never joined: see run()
  // A loop with nothing queued yet must not return from run() before the driver is done.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  static thread_local std::size_t current_;
};
thread_local std::size_t loops::current_ = 0;

// Hands out the URLs, in argument order, to whoever starts the next task: the driver, which
// starts them back to back, spread over the loops in turn, and each task as it ends, on its
// own loop. Each URL's task is started once.
class launcher {
 public:
  launcher(const std::vector<std::string_view>& urls, fanfetch::http::client& client,
           fanfetch::result_channel& ch, loops& all)
      : urls_(urls), client_(client), ch_(ch), loops_(all) {}

  // The driver's start: queued on the task's loop, so that the loop runs it rather than the
  // driver's (bench/README.md, "Why these constants").
  bool queue_next() {
    auto i = claim();
    if (!i) return false;
    auto& loop = loops_[*i % loops_.size()];
    asio::post(loop, [this, ex = loop.get_executor(), url = urls_[*i]] {
      fanfetch::start_fetch(ex, client_, url, ch_, after_);
    });
    return true;
  }

 private:
  std::optional<std::size_t> claim() {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= urls_.size()) return std::nullopt;
    return i;
  }

  // A task's start at its end, on its loop and at once: the first steps of the next task run
  // before anything else, so that the connection the ended task has just given back to the pool
  // is the one it takes, rather than a new dial (bench/README.md, "Why these constants").
  void start_here() {
    auto i = claim();
    if (!i) return;
    fanfetch::start_fetch(loops_[loops::current()].get_executor(), client_, urls_[*i], ch_, after_);
  }

  const std::vector<std::string_view>& urls_;
  fanfetch::http::client& client_;
  fanfetch::result_channel& ch_;
  loops& loops_;
  std::atomic<std::size_t> next_{0};
  const fanfetch::after_line after_ = [this] { start_here(); };
};

// Starts one task per URL, spread over the loops, in argument order, then takes exactly one
// line per URL, printing each as it arrives, then the elapsed line.
//
// Each start is queued on the task's loop, and the driver's loop takes a turn after each.
// Without that turn every start would be queued ahead of the first answer: against a fast
// server, every task would be in flight at once instead of the early ones finishing first.
// A task that ends starts the next URL's task itself (see launcher). Nothing here waits for a
// task to finish, so a slow server still sees every connection open at the same time; a task
// that finishes before the last one has started waits at the channel, as every sender does
// until the driver takes its line.
asio::awaitable<void> drive(const std::vector<std::string_view>& urls,
                            fanfetch::http::client& client, fanfetch::result_channel& ch,
                            std::int64_t start, loops& all) {
  const auto ex = co_await asio::this_coro::executor;
  launcher starts(urls, client, ch, all);
  while (starts.queue_next()) co_await asio::post(ex, asio::use_awaitable);
  std::size_t printed = 0;
  auto print = [&printed](std::error_code, const std::string& line) {
    fanfetch::platform::write_line(line);
    ++printed;
  };
  while (printed < urls.size()) {
    // A line whose task already waits is taken at once, without a trip through the event
    // loop: when many tasks have finished, the driver does not queue behind their wake-ups.
    if (ch.try_receive(print)) continue;
    auto [ec, line] = co_await ch.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    print(ec, line);
  }
  fanfetch::platform::write_line(fanfetch::elapsed_line(fanfetch::platform::monotonic_ns() - start));
  all.stop();
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t start = fanfetch::platform::monotonic_ns();
  // A reader that goes away (`fanfetch ... | head -1`) must not end the run: a write to the
  // closed pipe then fails, which the console writer ignores, and the run goes on to its
  // elapsed line and exit status 0. Socket writes are covered as well.
  fanfetch::platform::ignore_broken_pipe();
  fanfetch::platform::raise_open_files_limit();

  // A missing program name (argc == 0, or a Windows command line of blanks) leaves no URLs:
  // the run prints only the elapsed line.
  const std::vector<std::string_view> urls = fanfetch::platform::url_arguments(argc, argv);

  // One event loop per core, but a loop only for every `urls_per_loop` URLs: a loop's
  // connections serve its own tasks only, so a few URLs spread thin would each dial where
  // one loop would have reused, and gain nothing from the spread. And no more than
  // `max_loops`: each loop more makes a run of small answers from one server open more
  // connections at once (the idle ones are shared out among the loops), and past four, ten
  // thousand of them overflow a server's accept queue of the common size (nginx's 511), whose
  // dropped connection attempts are tried again only after a second (bench/README.md, "Why
  // these constants").
  constexpr std::size_t urls_per_loop = 16;
  constexpr std::size_t max_loops = 4;
  const std::size_t cores = std::min(fanfetch::platform::usable_cores(), max_loops);
  loops all(std::clamp<std::size_t>((urls.size() + urls_per_loop - 1) / urls_per_loop, 1, cores));
  fanfetch::http::client client(all.executors());
  fanfetch::result_channel ch(all[0], 0);

  asio::co_spawn(all[0], drive(urls, client, ch, start, all), asio::detached);
  all.run();
  // Every line is out (each was one write(2), nothing is buffered). Idle connections, the
  // HTTP/2 sessions and ten thousand coroutines' worth of memory end with the process; taking
  // them apart one by one would only delay the exit.
#ifdef FANFETCH_COVERAGE
  // _Exit skips the exit hook that writes the coverage profile, so write it here.
  __llvm_profile_write_file();
#endif
#ifdef FANFETCH_LEAK_CHECK
  // The same for the leak check. What is left to the exit is still reachable from here (the
  // client, the io_context and its queued operations are locals of this frame), so only
  // memory that nothing points to any more is reported; a report ends the process with
  // LeakSanitizer's exit status, which fails the test that ran it.
  __lsan_do_leak_check();
#endif
  std::_Exit(0);
}

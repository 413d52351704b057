// fanfetch: fetches every URL given on the command line at once and prints, as each one
// finishes, the seconds it took, the size of its body and the URL (or the error that stopped
// it), then the total elapsed time.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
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

// Hands out the URLs, in argument order, to whoever starts the next task: the driver, which
// starts them back to back, and each task as it ends. Each URL's task is started once.
class launcher {
 public:
  launcher(const std::vector<std::string_view>& urls, fanfetch::http::client& client,
           fanfetch::result_channel& ch, asio::io_context& ioc)
      : urls_(urls), client_(client), ch_(ch), ioc_(ioc) {}

  // The driver's start: queued on the task's strand, so that whichever thread is free runs it
  // rather than the driver's (bench/README.md, "Why these constants").
  bool queue_next() {
    auto i = claim();
    if (!i) return false;
    const auto strand = asio::make_strand(ioc_);
    asio::post(strand, [this, strand, url = urls_[*i]] {
      fanfetch::start_fetch(strand, client_, url, ch_, after_);
    });
    return true;
  }

 private:
  std::optional<std::size_t> claim() {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= urls_.size()) return std::nullopt;
    return i;
  }

  // A task's start at its end, on its thread and at once: the first steps of the next task run
  // before anything else, so that the connection the ended task has just given back to the pool
  // is the one it takes, rather than a new dial (bench/README.md, "Why these constants").
  void start_here() {
    auto i = claim();
    if (!i) return;
    fanfetch::start_fetch(asio::make_strand(ioc_), client_, urls_[*i], ch_, after_);
  }

  const std::vector<std::string_view>& urls_;
  fanfetch::http::client& client_;
  fanfetch::result_channel& ch_;
  asio::io_context& ioc_;
  std::atomic<std::size_t> next_{0};
  const fanfetch::after_line after_ = [this] { start_here(); };
};

// Starts one task per URL, each on its own strand, in argument order, then takes exactly one
// line per URL, printing each as it arrives, then the elapsed line.
//
// Each start is queued on the task's strand, and the event loop takes a turn after each.
// Without that turn every start would be queued ahead of the first answer: against a fast
// server, every task would be in flight at once instead of the early ones finishing first.
// A task that ends starts the next URL's task itself (see launcher). Nothing here waits for a
// task to finish, so a slow server still sees every connection open at the same time; a task
// that finishes before the last one has started waits at the channel, as every sender does
// until the driver takes its line.
asio::awaitable<void> drive(const std::vector<std::string_view>& urls,
                            fanfetch::http::client& client, fanfetch::result_channel& ch,
                            std::int64_t start, asio::io_context& ioc) {
  const auto ex = co_await asio::this_coro::executor;
  launcher starts(urls, client, ch, ioc);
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
  ioc.stop();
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

  // A second thread only helps when there are tasks to spread; one URL on two threads spends
  // its time handing each TLS record and body piece across. Past three, threads cost more than
  // they give: each task meets the others at the origin pool's mutex and the event loop's own,
  // and runs of small answers slow down faster than TLS handshakes speed up (bench/README.md,
  // "Why these constants").
  constexpr std::size_t max_threads = 3;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const auto threads =
      static_cast<unsigned>(std::clamp<std::size_t>(urls.size(), 1, std::min(cores, max_threads)));
  asio::io_context ioc(static_cast<int>(threads));
  fanfetch::http::client client(ioc.get_executor());
  fanfetch::result_channel ch(ioc, 0);

  asio::co_spawn(ioc, drive(urls, client, ch, start, ioc), asio::detached);

  // The other threads do not end: once the loop has run out they say so and wait, and the
  // process ends with them waiting. A thread that ends runs the destructors of its
  // thread-local objects, which the MinGW runtime faults in at times (under wine, after the
  // elapsed line), and nothing they hold needs taking apart before the exit.
  std::atomic<unsigned> finished{0};
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) {
    workers.emplace_back([&ioc, &finished] {
      ioc.run();
      finished.fetch_add(1);
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    });
  }
  ioc.run();
  while (finished.load() < threads - 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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

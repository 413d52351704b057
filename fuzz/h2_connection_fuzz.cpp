// libFuzzer target for the HTTP/2 connection, fed a server's bytes from the fuzz input over an
// in-memory stream. The connection is made as the client makes it, by start(): the preface and
// SETTINGS go out with the first requests, without waiting for the server's. The server's bytes
// come from the first one (its SETTINGS, or whatever it sends instead): a part arrives before the
// first request, a part between the first and the second, the rest once the requests are out,
// followed by EOF. Each task reads its response body to the end (or closes it after the first
// read, which cancels the stream). First input byte:
//   bit 0     a second request
//   bits 1-3  the size of the tasks' reads (4 to 512 bytes)
//   bit 4     the second task closes its body after its first read
//   bits 5-7  the size of the pieces the server's bytes arrive in (1 byte to 16 KiB)
// Second byte: how many of the server's bytes arrive before the first request; third byte: how
// many of the rest arrive before the second request. The server's bytes follow.
// Checks that every task and the connection end (a hang is reported as a timeout), that no
// more body bytes come out than went in, and that nothing stays buffered once every body is
// read or closed, with the most buffered within the windows the client offers.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "h2/connection.hpp"
#include "test_stream.hpp"

namespace {

using namespace fanfetch;

struct task_result {
  bool done = false;
  std::size_t body_bytes = 0;
};

asio::awaitable<void> task(std::shared_ptr<h2::connection> c, std::string_view path,
                           std::size_t read_size, bool close_early, task_result& out) {
  h2::request req;
  req.host = "origin.test";
  req.target = path;
  auto resp = co_await c->round_trip(req);
  if (resp) {
    std::vector<char> buf(read_size);
    for (;;) {
      auto r = co_await resp->body->read(std::span<char>(buf));
      if (r.n > read_size) std::abort();
      out.body_bytes += r.n;
      if (r.end || r.err || close_early) break;
      // A read gives bytes, the end or an error: never nothing.
      if (r.n == 0) std::abort();
    }
    resp->body->close();
  }
  out.done = true;
}

// The server's bytes, in the order they arrive.
struct server_bytes {
  std::string_view before_first, before_second, after;
};

asio::awaitable<void> let_the_loop_run(asio::io_context& ctx) {
  for (int i = 0; i < 8; ++i) co_await asio::post(ctx, asio::use_awaitable);
}

asio::awaitable<void> drive(asio::io_context& ctx, server_bytes server, std::size_t piece,
                            int requests, std::size_t read_size, bool close_second,
                            task_result (&results)[2]) {
  auto owned = std::make_unique<testing::test_stream>(ctx.get_executor(), piece);
  testing::test_stream& s = *owned;
  h2::settings settings;
  settings.stream_window = 4096;
  settings.connection_window = 1u << 20;
  settings.max_head_bytes = 1024;
  // As the origin pool starts a connection the dial has just opened.
  auto started = h2::connection::start(ctx.get_executor(), std::move(owned), settings);
  if (!started) std::abort();  // it fails only when no session can be made
  auto c = started.value();

  s.give(server.before_first);
  co_await let_the_loop_run(ctx);
  asio::co_spawn(ctx, task(c, "/a", read_size, false, results[0]), asio::detached);
  co_await let_the_loop_run(ctx);  // the first request goes out
  s.give(server.before_second);
  co_await let_the_loop_run(ctx);
  if (requests == 2) {
    asio::co_spawn(ctx, task(c, "/b", read_size, close_second, results[1]), asio::detached);
  }
  co_await let_the_loop_run(ctx);
  s.give(server.after);
  s.end();
  for (int i = 0; i < 2; ++i) {
    while (i < requests && !results[i].done) co_await asio::post(ctx, asio::use_awaitable);
  }

  const auto stats = c->stats();
  if (stats.buffered != 0) std::abort();
  // Before the server acknowledges our SETTINGS a stream may still use the protocol's initial
  // window of 65535 bytes.
  if (stats.peak_stream > std::max<std::size_t>(settings.stream_window, 65535)) std::abort();
  if (stats.peak_buffered > settings.connection_window) std::abort();
  c->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int requests = (data[0] & 1) ? 2 : 1;
  const std::size_t read_size = std::size_t{1} << ((data[0] >> 1 & 7) + 5) >> 3;  // 4 .. 512
  const bool close_second = data[0] & 0x10;
  const std::size_t piece = std::size_t{1} << ((data[0] >> 5) * 2);  // 1 .. 16 KiB
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::size_t total = rest.size();
  server_bytes server;
  server.before_first = rest.substr(0, data[1]);
  rest.remove_prefix(server.before_first.size());
  server.before_second = rest.substr(0, data[2]);
  server.after = rest.substr(server.before_second.size());

  asio::io_context ctx;
  task_result results[2];
  asio::co_spawn(ctx, drive(ctx, server, piece, requests, read_size, close_second, results),
                 asio::detached);
  ctx.run();  // returns once every coroutine has ended
  for (int i = 0; i < requests; ++i) {
    if (!results[i].done) std::abort();
  }
  if (results[0].body_bytes + results[1].body_bytes > total) std::abort();
  return 0;
}

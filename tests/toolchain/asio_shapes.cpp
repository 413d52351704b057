// Two of the shapes of await_shapes.cpp over Asio's awaitable, as the client writes them:
//   0: `if (co_await op)` in a coroutine that declares no local (prints 100 when right),
//   1: `if (auto [ec] = co_await timer.async_wait(...); ec)` likewise (prints 0),
//   2: a ternary with an await on one side, yielding a std::string (prints 41).
// Run by tests/toolchain/run.sh; the argument picks the shape.
#include <asio.hpp>
#include <cstdlib>
#include <asio/experimental/as_tuple.hpp>
#include <cstdio>
#include <string>
using asio::awaitable;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
int result = -1;
awaitable<std::error_code> flush(int err) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return std::error_code(err, std::generic_category());
}
awaitable<std::string> text(int n) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return std::string(n, 'x');
}
awaitable<int> bare_if(int err) {
  if (co_await flush(err)) co_return 100;
  co_return 0;
}
awaitable<int> bare_if_init(asio::steady_timer& t) {
  if (auto [ec] = co_await t.async_wait(use_tuple); ec) co_return 100;
  co_return 0;
}
awaitable<int> ternary(bool which) {
  int extra = 1;
  std::string s = which ? co_await text(40) : std::string(3, 'y');
  co_return static_cast<int>(s.size()) + extra;
}
int main(int argc, char** argv) {
  asio::io_context ctx;
  asio::steady_timer t(ctx);
  t.expires_after(std::chrono::milliseconds(1));
  int which = argc > 1 ? std::atoi(argv[1]) : 0;
  asio::co_spawn(ctx, [&]() -> awaitable<void> {
    if (which == 0) result = co_await bare_if(5);        // expect 100
    else if (which == 1) result = co_await bare_if_init(t);  // expect 0
    else result = co_await ternary(true);                    // expect 41
  }, asio::detached);
  ctx.run();
  std::printf("%d\n", result);
}

#include "fetch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "platform/clock.hpp"
#include "text/format.hpp"
#include "url/redact.hpp"

namespace fanfetch {
namespace {
constexpr std::size_t body_buffer_size = 8192;

// A task's line, or the event loop it is to start over on, before anything was sent.
struct task_outcome {
  std::string line;
  std::optional<asio::any_io_executor> move_to;
};

// The result line for url: the client's error, "While reading ...", or the success line; or,
// when `may_move`, the loop to start over on.
asio::awaitable<task_outcome> fetch_line(http::client& client, std::string_view url,
                                         std::int64_t start, bool may_move);

// The task on ex, `start` being when it began (on another loop, when it moved). A task moves
// at most once: on its new loop it takes the connection it finds, wherever that lives.
void spawn_task(const asio::any_io_executor& ex, http::client& client, std::string_view url,
                result_channel& ch, const after_line& after, std::int64_t start, bool may_move) {
  // The line goes to the channel from co_spawn's completion rather than from a coroutine that
  // awaits the fetch: one frame less for every fetch in flight.
  asio::co_spawn(ex, fetch_line(client, url, start, may_move),
                 [&client, url, &ch, &after, start](std::exception_ptr e, task_outcome out) {
                   // Failures are lines; an exception (out of memory) would leave the driver
                   // waiting for a line that never comes, so it ends the program instead.
                   if (e) std::rethrow_exception(e);
                   if (out.move_to) {
                     spawn_task(*out.move_to, client, url, ch, after, start, false);
                     return;
                   }
                   // `after` first: once the line is sent, the driver may take the last line
                   // and end the run.
                   if (after) after();
                   ch.async_send(std::error_code{}, std::move(out.line), asio::detached);
                 });
}

asio::awaitable<task_outcome> fetch_line(http::client& client, std::string_view url,
                                         std::int64_t start, bool may_move) {
  http::move_hint move;
  auto resp = co_await client.get(url, may_move ? &move : nullptr);
  if (move.to) co_return task_outcome{{}, std::move(move.to)};
  if (!resp) co_return task_outcome{std::move(resp).err().text, {}};

  std::int64_t nbytes = 0;
  std::optional<error> read_err;
  {
    // The buffer lives only while the body is read, not while the task waits to deliver.
    auto buf = std::make_unique_for_overwrite<char[]>(body_buffer_size);
    for (;;) {
      auto r = co_await resp->body->read(std::span<char>(buf.get(), body_buffer_size));
      nbytes += static_cast<std::int64_t>(r.n);
      if (r.err) {
        read_err = std::move(r.err);
        break;
      }
      if (r.end) break;
    }
  }
  resp->body->close();
  if (read_err) co_return task_outcome{read_error_line(redact_password(url), read_err->text), {}};
  const std::int64_t secs_ns = platform::monotonic_ns() - start;
  co_return task_outcome{success_line(secs_ns, nbytes, redact_password(url)), {}};
}

}  // namespace

void start_fetch(const asio::any_io_executor& ex, http::client& client, std::string_view url,
                 result_channel& ch, const after_line& after) {
  spawn_task(ex, client, url, ch, after, platform::monotonic_ns(), true);
}

}  // namespace fanfetch

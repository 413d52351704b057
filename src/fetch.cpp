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
}  // namespace

asio::awaitable<std::string> fetch_line(http::client& client, std::string_view url) {
  const std::int64_t start = platform::monotonic_ns();
  auto resp = co_await client.get(url);
  if (!resp) co_return std::move(resp).err().text;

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
  if (read_err) co_return read_error_line(redact_password(url), read_err->text);
  const std::int64_t secs_ns = platform::monotonic_ns() - start;
  co_return success_line(secs_ns, nbytes, redact_password(url));
}

void start_fetch(const asio::any_io_executor& ex, http::client& client, std::string_view url,
                 result_channel& ch, const after_line& after) {
  // The line goes to the channel from co_spawn's completion rather than from a coroutine that
  // awaits fetch_line: one frame less for every fetch in flight.
  asio::co_spawn(ex, fetch_line(client, url),
                 [&ch, &after](std::exception_ptr e, std::string line) {
                   // Failures are lines; an exception (out of memory) would leave the driver
                   // waiting for a line that never comes, so it ends the program instead.
                   if (e) std::rethrow_exception(e);
                   // `after` first: once the line is sent, the driver may take the last line
                   // and end the run.
                   if (after) after();
                   ch.async_send(std::error_code{}, std::move(line), asio::detached);
                 });
}

}  // namespace fanfetch

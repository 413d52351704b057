#pragma once
// One fetch task: GET a URL through the shared client, count its body, and hand exactly one
// result line to the driver.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/basic_concurrent_channel.hpp>
#include <asio/experimental/channel_traits.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "http/client.hpp"

namespace fanfetch {

/// The result channel: capacity zero, so a send completes when the driver takes the line. Typed
/// on the io_context's own executor rather than a type-erased one: a task that has finished
/// waits in its send until the driver takes its line, and at 100,000 URLs most of them do at
/// once (a send is about 120 bytes so, 180 with the type-erased executor).
using result_channel =
    asio::experimental::basic_concurrent_channel<asio::io_context::executor_type,
                                                 asio::experimental::channel_traits<>,
                                                 void(std::error_code, std::string)>;

/// Forms the result line for url: the client's error, "While reading ...", or the success line.
/// `url` must stay valid until the line is formed.
asio::awaitable<std::string> fetch_line(http::client& client, std::string_view url);

/// What a task does on its own thread once it has its line, just before it hands it on.
using after_line = std::function<void()>;

/// Starts the whole task on ex (its event loop, run by one thread): fetch_line, whose line is
/// then delivered on ch, `after` being called just before (it must outlive the task). The
/// task's coroutine frames end with the line; only the line waits for the driver, in the channel's
/// send operation. `url` must stay valid until the line is formed.
void start_fetch(const asio::any_io_executor& ex, http::client& client, std::string_view url,
                 result_channel& ch, const after_line& after);

}  // namespace fanfetch

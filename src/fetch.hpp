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

/// What a task does on its own thread once it has its line, just before it hands it on.
using after_line = std::function<void()>;

/// Starts the whole task on ex (its event loop, run by one thread): the GET, the count of its
/// body and its line, which is then delivered on ch, `after` being called just before (it
/// must outlive the task). A task whose origin's HTTP/2 connection lives on another loop starts
/// over there before it sends anything, so that the connection's reads wake it on their own
/// thread. The task's coroutine frames end with the line; only the line waits for the driver,
/// in the channel's send operation. `url` must stay valid until the line is formed.
void start_fetch(const asio::any_io_executor& ex, http::client& client, std::string_view url,
                 result_channel& ch, const after_line& after);

}  // namespace fanfetch

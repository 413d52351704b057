#pragma once
// What the connection knows about one of its streams, from the request going out to the last
// byte of the body taken by its task. Touched only under the connection's mutex; the task
// waits on `wake` outside it.

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "h2/byte_queue.hpp"
#include "net/signal.hpp"
#include "message/response_head.hpp"

namespace fanfetch::h2 {

struct stream_state : std::enable_shared_from_this<stream_state> {
  explicit stream_state(const asio::any_io_executor& ex) : wake(ex) {}

  std::int32_t id = 0;
  bool sent = false;    // its HEADERS went out
  bool reused = false;  // another stream had been answered on the connection before it was sent
  bool early = false;   // it was sent before the server's first SETTINGS arrived

  message::response_head head;
  std::size_t head_bytes = 0;  // of the head block being received
  int interim = 0;             // 1xx heads seen
  bool head_done = false;      // the final head arrived
  bool in_trailers = false;    // a header block after the final head: ignored

  byte_queue data;              // received, not yet read
  bool remote_end = false;      // END_STREAM received: the body ends once data is read
  std::optional<std::uint32_t> reset_code;  // RST_STREAM received
  bool cancelled = false;       // we reset it (RST_STREAM CANCEL)
  bool released = false;        // its body was closed, or read to its end
  std::optional<error> err;     // the stream failed; reported after the data already received
  bool rotated = false;         // left out by a GOAWAY after the server processed others

  bool waiting = false;  // its task waits on `wake`
  net::signal wake;

  std::uint32_t window = 0;        // its receive window as we last set it
  std::uint64_t sample_id = 0;     // the window tuner's latest sample it received DATA in
};

}  // namespace fanfetch::h2

#pragma once
// The texts of HTTP/2 failures, built in one place. Error codes are shown by their protocol
// names ("CANCEL", "REFUSED_STREAM", ...). Failures that guarantee the server did not process
// the request have the kind unprocessed, so that it may be sent again on another connection.
//
// Why a stream failed is decided here from plain facts that the connection gathers under its
// lock (no nghttp2 or Asio types), so that the order of the rules reads, and is tested, as a
// table:
//   http2: stream reset by server: CANCEL
//   http2: server sent GOAWAY (NO_ERROR) before processing the request
//   http2: connection closed before the request was sent
//   EOF, unexpected EOF, or the stream's own read or write error, as on HTTP/1.1

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace fanfetch::h2 {

/// The protocol name of an HTTP/2 error code; "unknown error code N" for others.
std::string error_code_name(std::uint32_t code);

/// The server reset the stream (RST_STREAM). REFUSED_STREAM before any answer is retryable.
/// "http2: stream reset by server: CANCEL"
error stream_reset(std::uint32_t code, bool answered);

/// We reset the stream because its answer broke the protocol. "http2: stream error: PROTOCOL_ERROR"
error stream_error(std::uint32_t code);

/// The server's GOAWAY left this stream out: it was not processed. Retryable.
/// "http2: server sent GOAWAY (NO_ERROR) before processing the request"
error going_away_unprocessed(std::uint32_t code);

/// The connection ended after a GOAWAY with an error code.
/// "http2: server sent GOAWAY: ENHANCE_YOUR_CALM"
error going_away(std::uint32_t code);

/// We ended the connection because the server broke the protocol.
/// "http2: connection error: PROTOCOL_ERROR"
error connection_error(std::uint32_t code);

/// The HTTP/2 library failed (out of memory, flooding, ...). "http2: <library message>"
error library_error(int lib_error_code);

/// The connection was closed before the request could be sent on it. Retryable.
error not_sent();

/// The server's SETTINGS_MAX_CONCURRENT_STREAMS is 0 and no stream is open that could lower
/// the count when it ends: the request can never be sent on this connection. Retryable.
/// "http2: server allows no concurrent streams"
error no_concurrent_streams();

/// The connection was closed by this program while the stream was open.
error closed_locally();

/// The reader of a body stopped waiting for it (its wait was cancelled, as a redirect's
/// drain does when its time runs out). Never shown: the reader closes the body.
error read_cancelled();

/// A GOAWAY received from the server.
struct goaway_facts {
  std::int32_t last_stream_id = 0;  // the highest stream the server may have processed
  std::uint32_t code = 0;
};

/// How a connection ended.
enum class ending {
  none,      // it has not
  eof,       // the server closed it: EOF on a read, or a broken pipe on a write
  io,        // a read or write failed otherwise
  protocol,  // the session failed, or ended the connection over the server's protocol error
  local,     // this program ended it
};

/// What befell a stream that did not end with the server's END_STREAM.
enum class stream_event {
  not_sent,          // its request cannot go out on this connection
  closed,            // the session closed it: the server reset it, or we did over its answer
  connection_ended,  // the connection ended while the stream was open
  // its request was not sent: the connection has taken as many as its server processes on
  // one connection, and the next connection takes it
  budget_spent,
};

/// The facts that decide a stream's failure, in the order in which they decide it.
struct stream_facts {
  stream_event event = stream_event::closed;
  std::int32_t id = 0;    // 0 before the request was submitted
  bool sent = false;      // its HEADERS went out
  bool answered = false;  // its final head arrived
  bool reused = false;    // the connection had answered another stream before it went out
  std::optional<std::uint32_t> reset_code{};  // the server's RST_STREAM
  std::uint32_t close_code = 0;               // closed: the code the session closed it with
  std::optional<goaway_facts> goaway{};       // the server's GOAWAY, if one came
  bool no_streams = false;                    // the server's limit of 0 left nothing in flight
  bool early = false;                         // sent before the server's first SETTINGS arrived
  // The connection never worked: it answered none of its streams, and its server sent no
  // SETTINGS or broke the protocol.
  bool never_worked = false;
  // More requests went out with our preface than the server's SETTINGS, which came later,
  // allow at once: a server that ends the connection over that is not refusing this request.
  bool overran_limit = false;
  bool zero_limit = false;                    // the server's SETTINGS allow no concurrent streams
  ending end = ending::none;                  // how the connection ended, if it has
  error cause{};  // the connection's end in words (the stream's read error, ...)
};

struct stream_failure {
  error err;
  // Left out by a GOAWAY (NO_ERROR) whose last stream ID shows that the server processed
  // other streams first: it ended the connection in the normal course (as after a number of
  // requests), it did not refuse this request.
  bool rotated = false;
};

stream_failure stream_failure_for(const stream_facts& f);

/// Why a connection failed before it was ready: a GOAWAY with an error code says more than
/// the close that followed it.
error open_failure(const std::optional<goaway_facts>& goaway, const error& cause);

/// The connection error that our own GOAWAY announced; none when we sent none or NO_ERROR.
std::optional<error> announced_connection_error(std::optional<std::uint32_t> sent_code);

}  // namespace fanfetch::h2

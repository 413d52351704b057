#pragma once
// The texts of HTTP/2 failures, built in one place. Error codes are shown by their protocol
// names ("CANCEL", "REFUSED_STREAM", ...). Failures that guarantee the server did not process
// the request have the kind unprocessed, so that it may be sent again on another connection.

#include <cstdint>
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

/// The connection ended after a GOAWAY with an error code. "http2: server sent GOAWAY: ENHANCE_YOUR_CALM"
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

}  // namespace fanfetch::h2

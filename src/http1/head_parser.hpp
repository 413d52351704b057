#pragma once
// Sans-I/O parsing of an HTTP/1.x response head: the status line and the header block.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "message/response_head.hpp"

namespace fanfetch::http1 {

using message::client_uses;
using message::field_filter;
using message::response_head;

/// Finds the end of the head at the front of buf: the first empty line ("\r\n\r\n", "\n\n"
/// or "\n\r\n"; or an empty first line). `scanned` carries the position reached between calls,
/// so that calling again after bytes were appended to buf does not rescan: start it at 0, and
/// reset it to 0 whenever the front of buf moves. Returns the head's length including the
/// empty line, or std::string_view::npos when buf does not yet hold a whole head.
std::size_t find_head_end(std::string_view buf, std::size_t& scanned);

/// Parses one complete head as delimited by find_head_end. Lines end in "\r\n" or "\n".
/// Every field is checked; those that `keep` accepts are stored, with exactly the room they
/// need (the head's fields are gone over twice: once to check and measure, once to store).
/// Errors: malformed HTTP response "<line>", malformed HTTP status code "<code>",
/// malformed HTTP version "<version>", malformed MIME header line: <line>,
/// malformed MIME header initial line: <line> (the values quoted where shown).
result<response_head> parse_head(std::string_view head, field_filter keep = client_uses);

/// The declared body length: nullopt when no Content-Length header is present. Several
/// headers with the same value are one length; differing values, or a value that is not a
/// decimal number within int64, are errors.
result<std::optional<std::int64_t>> content_length(const response_head& head);

/// True when the last transfer coding named by the Transfer-Encoding headers is "chunked".
bool is_chunked(const response_head& head);

/// True when the server will close the connection after this response: a Connection header
/// names "close", or the response is HTTP/1.0 and no Connection header names "keep-alive".
bool wants_close(const response_head& head);

}  // namespace fanfetch::http1

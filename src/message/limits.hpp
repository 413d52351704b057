#pragma once
// What the client accepts of a response, the same on HTTP/1.1 and HTTP/2 (and for a proxy's
// answer to CONNECT, with a smaller head).

#include <cstddef>

namespace fanfetch::message {

/// The most bytes a response head may take: the status line and header block on HTTP/1.1,
/// names + values + 32 per field on HTTP/2.
inline constexpr std::size_t max_head_bytes = 10485760;

/// The most interim (1xx) responses taken before the final one; one more is an error.
inline constexpr int max_interim_responses = 5;

/// Whether a response with this status carries no body, whatever its head says: the interim
/// ones, 204 No Content and 304 Not Modified.
constexpr bool has_no_body(int status) {
  return (status >= 100 && status <= 199) || status == 204 || status == 304;
}

}  // namespace fanfetch::message

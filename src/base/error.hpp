#pragma once
// Errors are values. An error carries the exact text the user sees plus the few facts the
// client needs to decide what to do next (for example whether a request may be retried).

#include <string>
#include <utility>

namespace fanfetch {

enum class error_kind {
  other,
  // The connection ended cleanly before any byte was read. On a connection taken from the
  // idle pool this allows one retry on a new connection; on a new connection its text is "EOF".
  eof_before_response,
  // The connection ended in the middle of something whose end had been announced.
  unexpected_eof,
  // A read or write on a reused connection failed before any byte of the answer arrived.
  io_before_response,
  // The server provably did not process the request (HTTP/2: refused, above a GOAWAY's last
  // stream ID, never sent): it is always safe to send it again on another connection.
  unprocessed,
};

struct error {
  std::string text;
  error_kind kind = error_kind::other;

  error() = default;
  explicit error(std::string t, error_kind k = error_kind::other) : text(std::move(t)), kind(k) {}

  /// Whether the request may be sent once more on a new connection: the connection it went out
  /// on had answered before, and ended or failed before any byte of this answer (the server
  /// may have closed it as idle just as the request went out).
  bool lost_on_reused_connection() const {
    return kind == error_kind::eof_before_response || kind == error_kind::io_before_response;
  }
};

}  // namespace fanfetch

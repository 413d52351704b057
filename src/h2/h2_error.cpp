#include "h2/h2_error.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <string_view>

#include "base/eof.hpp"

namespace fanfetch::h2 {
namespace {

// Stream IDs start at 1: a last stream ID above 0 says that the server processed streams of
// ours on this connection before it decided to end it; NO_ERROR, that it did so in the normal
// course rather than to shed load or over a fault.
stream_failure left_out(const goaway_facts& g) {
  return {going_away_unprocessed(g.code), g.last_stream_id > 0 && g.code == NGHTTP2_NO_ERROR};
}

bool above_goaway(const stream_facts& f) {
  return !f.answered && f.goaway && f.id > f.goaway->last_stream_id;
}

// The connection ended with the stream open. A request that had not gone out is sent again
// elsewhere, unless the connection never worked (a server that closes before its SETTINGS,
// floods us or speaks another protocol): then it fails in the words of the connection's end,
// whether or not its HEADERS had gone out, as the connection's opening failed before requests
// were sent with our preface.
error lost_with_connection(const stream_facts& f) {
  if (!f.answered && !f.sent && !f.never_worked) return not_sent();
  if (f.goaway && f.goaway->code != NGHTTP2_NO_ERROR) {
    error e = going_away(f.goaway->code);
    // The server ended the connection over the requests we sent beyond its limit before we
    // could know it, and then left this one unanswered: like a request lost on a connection,
    // it may go once more.
    if (!f.answered && f.overran_limit) e.kind = error_kind::io_before_response;
    return e;
  }
  switch (f.end) {
    case ending::eof:
      if (f.answered) return unexpected_eof();
      // As on HTTP/1.1: a connection that had already answered may have been closed as idle.
      return eof(f.reused ? error_kind::eof_before_response : error_kind::other);
    case ending::io: {
      error e = f.cause;
      if (!f.answered && f.reused) e.kind = error_kind::io_before_response;
      return e;
    }
    default:
      return f.cause;
  }
}

}  // namespace

std::string error_code_name(std::uint32_t code) {
  static constexpr std::array<std::string_view, 14> names = {
      "NO_ERROR",       "PROTOCOL_ERROR", "INTERNAL_ERROR",      "FLOW_CONTROL_ERROR",
      "SETTINGS_TIMEOUT", "STREAM_CLOSED", "FRAME_SIZE_ERROR",    "REFUSED_STREAM",
      "CANCEL",         "COMPRESSION_ERROR", "CONNECT_ERROR",     "ENHANCE_YOUR_CALM",
      "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  if (code < names.size()) return std::string(names[code]);
  return "unknown error code " + std::to_string(code);
}

error stream_reset(std::uint32_t code, bool answered) {
  const error_kind kind = (!answered && code == NGHTTP2_REFUSED_STREAM)
                              ? error_kind::unprocessed
                              : error_kind::other;
  return error("http2: stream reset by server: " + error_code_name(code), kind);
}

error stream_error(std::uint32_t code) {
  return error("http2: stream error: " + error_code_name(code));
}

error going_away_unprocessed(std::uint32_t code) {
  return error("http2: server sent GOAWAY (" + error_code_name(code) +
                   ") before processing the request",
               error_kind::unprocessed);
}

error going_away(std::uint32_t code) {
  return error("http2: server sent GOAWAY: " + error_code_name(code));
}

error connection_error(std::uint32_t code) {
  return error("http2: connection error: " + error_code_name(code));
}

error library_error(int lib_error_code) {
  return error(std::string("http2: ") + nghttp2_strerror(lib_error_code));
}

error not_sent() {
  return error("http2: connection closed before the request was sent",
               error_kind::unprocessed);
}

error no_concurrent_streams() {
  return error("http2: server allows no concurrent streams", error_kind::unprocessed);
}

error closed_locally() { return error("http2: connection closed"); }

error read_cancelled() { return error("http2: read cancelled"); }

stream_failure stream_failure_for(const stream_facts& f) {
  switch (f.event) {
    case stream_event::not_sent:
      // Requests still queued when a GOAWAY came were left out by it, whatever their IDs.
      if (f.goaway) return left_out(*f.goaway);
      if (f.no_streams) return {no_concurrent_streams()};
      if (f.never_worked && f.end != ending::none) return {lost_with_connection(f)};
      return {not_sent()};
    case stream_event::closed:
      // Sent before the server's SETTINGS, then refused by its limit of 0: what it would have
      // failed with had it waited for them.
      if (f.reset_code == NGHTTP2_REFUSED_STREAM && !f.answered && f.early && f.zero_limit) {
        return {no_concurrent_streams()};
      }
      if (f.reset_code) return {stream_reset(*f.reset_code, f.answered)};
      if (above_goaway(f)) return left_out(*f.goaway);
      return {stream_error(f.close_code)};
    case stream_event::connection_ended:
      if (above_goaway(f)) return left_out(*f.goaway);
      return {lost_with_connection(f)};
    case stream_event::budget_spent:
      // Another connection takes it, and this one served others: it costs no try.
      return {not_sent(), true};
  }
  return {f.cause};
}

error open_failure(const std::optional<goaway_facts>& goaway, const error& cause) {
  if (goaway && goaway->code != NGHTTP2_NO_ERROR) return going_away(goaway->code);
  return cause;
}

std::optional<error> announced_connection_error(std::optional<std::uint32_t> sent_code) {
  if (!sent_code || *sent_code == NGHTTP2_NO_ERROR) return std::nullopt;
  return connection_error(*sent_code);
}

}  // namespace fanfetch::h2

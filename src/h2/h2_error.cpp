#include "h2/h2_error.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <string_view>

namespace fanfetch::h2 {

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

}  // namespace fanfetch::h2

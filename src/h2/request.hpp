#pragma once
// An HTTP/2 GET as the client sends it: the request's parts and the header fields they make.
// HTTP meaning only; the session that carries the fields is the connection's.

#include <array>
#include <cstddef>
#include <string_view>

#include "message/request.hpp"

namespace fanfetch::h2 {

inline constexpr std::string_view user_agent = "fanfetch/2.0";

/// One GET, always to an "https" origin (never through a forward proxy). The strings must
/// outlive the call to round_trip only.
using request = message::request_fields;

struct header_ref {
  std::string_view name, value;
};

/// A request's header fields, held in place: every request makes one, and a list on the heap
/// would cost an allocation each.
class request_header_list {
 public:
  static constexpr std::size_t capacity = 8;  // the most request_headers makes

  void push_back(header_ref f) { fields_[size_++] = f; }
  std::size_t size() const { return size_; }
  const header_ref* begin() const { return fields_.data(); }
  const header_ref* end() const { return fields_.data() + size_; }
  const header_ref& operator[](std::size_t i) const { return fields_[i]; }

 private:
  std::array<header_ref, capacity> fields_{};
  std::size_t size_ = 0;
};

/// The header fields of a request, in the order they are sent: ":authority" (the host),
/// ":method", ":path" (the target), ":scheme" ("https"), then "authorization" (when set),
/// "accept-encoding", "user-agent", "referer" (when set).
request_header_list request_headers(const request& r);

}  // namespace fanfetch::h2

#pragma once
// Sans-I/O: where a response head ends in bytes that arrive piece by piece, within a size
// limit. The one place a head's size is checked, for a server's answer and a proxy's answer
// to CONNECT alike.

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace fanfetch::http1 {

class head_reader {
 public:
  explicit head_reader(std::size_t max_head_bytes) : max_head_bytes_(max_head_bytes) {}

  /// `buf` holds every byte received since the head began, more at each call. The head's
  /// length (its empty line included) once its end is in buf; nullopt while more bytes are
  /// needed; the "head too large" error once the head cannot end within the limit.
  result<std::optional<std::size_t>> find_end(std::string_view buf);

 private:
  std::size_t max_head_bytes_;
  std::size_t scanned_ = 0;  // bytes of buf already looked at
};

}  // namespace fanfetch::http1

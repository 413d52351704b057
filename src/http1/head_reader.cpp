#include "http1/head_reader.hpp"

#include "http1/head_parser.hpp"
#include "message/message_error.hpp"

namespace fanfetch::http1 {

result<std::optional<std::size_t>> head_reader::find_end(std::string_view buf) {
  const std::size_t end = find_head_end(buf, scanned_);
  if (end != std::string_view::npos) {
    if (end > max_head_bytes_) return message::head_too_large(max_head_bytes_);
    return std::optional<std::size_t>{end};
  }
  // A head that has not ended within the limit cannot end within it.
  if (buf.size() >= max_head_bytes_) return message::head_too_large(max_head_bytes_);
  return std::optional<std::size_t>{};
}

}  // namespace fanfetch::http1

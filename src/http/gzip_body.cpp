#include "http/gzip_body.hpp"

#include "text/ascii.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace fanfetch::http {
namespace {
// Compressed bytes taken from the connection per refill, each a trip through the inner body and
// usually a recv: sized for bulk bodies; see bench/README.md, "Why these constants". The buffer
// exists only while the body is read (freed at close).
constexpr std::size_t compressed_buffer_size = 32 * 1024;

}  // namespace

bool is_gzip_encoded(const message::response_head& head) {
  const auto coding = head.find("Content-Encoding");
  return coding && iequals(*coding, "gzip");
}

gzip_body::gzip_body(std::unique_ptr<message::body> inner) : inner_(std::move(inner)) {}

asio::awaitable<message::read_result> gzip_body::read(std::span<char> buf) {
  if (ended_) co_return message::read_result{0, true, {}};
  if (pending_error_) co_return message::read_result{0, false, pending_error_};
  // No room: the reader could make no progress and would keep asking for input.
  if (buf.empty()) co_return message::read_result{};
  if (!in_) in_ = std::make_unique_for_overwrite<char[]>(compressed_buffer_size);

  for (;;) {
    // Decode even with no new input: the engine may hold output from the last call.
    auto step =
        reader_.decode(std::span<const char>(in_.get() + in_begin_, in_end_ - in_begin_), buf);
    if (!step) {
      pending_error_ = std::move(step).err();
      co_return message::read_result{0, false, pending_error_};
    }
    in_begin_ += step->consumed;
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
    if (step->produced > 0) co_return message::read_result{step->produced, false, {}};

    if (inner_ended_) {
      // No more input comes: a transport failure wins over what the decoder makes of the cut.
      if (transport_error_) {
        pending_error_ = std::move(transport_error_);
      } else if (auto finished = reader_.finish(); !finished) {
        pending_error_ = std::move(finished).err();
      } else {
        ended_ = true;
        co_return message::read_result{0, true, {}};
      }
      co_return message::read_result{0, false, pending_error_};
    }

    if (in_begin_ > 0) {
      std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
      in_end_ -= in_begin_;
      in_begin_ = 0;
    }
    auto r = co_await inner_->read(
        std::span<char>(in_.get() + in_end_, compressed_buffer_size - in_end_));
    in_end_ += r.n;
    if (r.err) {
      transport_error_ = std::move(r.err);
      inner_ended_ = true;
    } else if (r.end) {
      inner_ended_ = true;
    }
  }
}

void gzip_body::close() {
  if (inner_) inner_->close();
  in_.reset();
  in_begin_ = in_end_ = 0;
}

}  // namespace fanfetch::http

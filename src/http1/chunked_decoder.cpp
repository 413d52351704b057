#include "http1/chunked_decoder.hpp"

#include <algorithm>
#include <cstring>

#include "base/eof.hpp"

namespace fanfetch::http1 {
namespace {

// A chunk-size or trailer line, its line feed included, must stay below this length.
constexpr std::size_t max_line_length = 4096;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void chunked_decoder::start_line() {
  line_len_ = 0;
  size_ = 0;
  digits_ = 0;
  pending_blank_ = false;
  in_extension_ = false;
  size_error_ = nullptr;
  line_starts_cr_ = false;
}

error chunked_decoder::fail(const char* text) {
  state_ = state::failed;
  failure_ = text;
  return error(text);
}

// The hex digits of the chunk size, in order; the first fault found is the line's verdict.
void chunked_decoder::feed_hex(char c) {
  if (size_error_) return;
  const int d = hex_value(c);
  if (d < 0) {
    size_error_ = "invalid byte in chunk length";
  } else if (digits_ == 16) {
    size_error_ = "http chunk length too large";
  } else {
    size_ = (size_ << 4) | static_cast<std::uint64_t>(d);
    ++digits_;
  }
}

// chunk-size [ chunk-ext ] CRLF, read as: trailing blanks, tabs and CRs dropped, then
// everything from the first ';' dropped, then what is left must be 1 to 16 hex digits.
// Blanks are held back until a later byte shows they are not trailing.
void chunked_decoder::size_line_byte(char c) {
  if (in_extension_) return;
  if (c == ';') {
    if (pending_blank_) feed_hex(' ');
    in_extension_ = true;
  } else if (c == ' ' || c == '\t' || c == '\r') {
    pending_blank_ = true;
  } else {
    if (pending_blank_) feed_hex(' ');
    pending_blank_ = false;
    feed_hex(c);
  }
}

result<std::size_t> chunked_decoder::decode(char* buf, std::size_t n) {
  excess_ = 0;
  if (state_ == state::failed) return error(failure_);
  std::size_t out = 0;
  std::size_t i = 0;
  while (i < n) {
    switch (state_) {
      case state::chunk_data: {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - i));
        if (out != i) std::memmove(buf + out, buf + i, take);
        out += take;
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) {
          state_ = state::chunk_crlf;
          have_cr_byte_ = false;
        }
        break;
      }
      case state::chunk_crlf: {
        // Both bytes are read before judging them, so a body cut after the first one is
        // reported as cut short.
        const char c = buf[i++];
        if (!have_cr_byte_) {
          cr_byte_ = c;
          have_cr_byte_ = true;
          break;
        }
        if (cr_byte_ != '\r' || c != '\n') return fail("malformed chunked encoding");
        state_ = state::chunk_size;
        start_line();
        break;
      }
      case state::chunk_size: {
        const char c = buf[i++];
        if (++line_len_ >= max_line_length) return fail("header line too long");
        if (c != '\n') {
          size_line_byte(c);
          break;
        }
        if (size_error_) return fail(size_error_);
        if (digits_ == 0) return fail("empty hex number for chunk length");
        if (size_ == 0) {
          state_ = state::trailer;
          start_line();
        } else {
          state_ = state::chunk_data;
          remaining_ = size_;
        }
        break;
      }
      case state::trailer: {
        // trailer-section = *( field-line CRLF ) CRLF; the fields are not used.
        const char c = buf[i++];
        if (++line_len_ >= max_line_length) return fail("header line too long");
        if (c == '\n') {
          if (line_len_ == 1 || (line_len_ == 2 && line_starts_cr_)) {
            state_ = state::done;
          } else {
            start_line();
          }
        } else if (line_len_ == 1) {
          line_starts_cr_ = c == '\r';
        }
        break;
      }
      case state::done:
        excess_ = n - i;
        return out;
      case state::failed:
        return error(failure_);
    }
  }
  return out;
}

result<void> chunked_decoder::finish() const {
  if (state_ == state::done) return {};
  return unexpected_eof();
}

}  // namespace fanfetch::http1

#pragma once
// Sans-I/O, in-place decoder of the chunked transfer coding (RFC 9112, section 7.1).

#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "base/result.hpp"

namespace fanfetch::http1 {

/// Removes chunked framing from a body as it arrives, without copying the data elsewhere.
/// Framing split across calls is remembered in a few fixed-size fields; nothing is buffered.
///
/// Errors (exact texts): "header line too long" (a chunk-size or trailer line of 4096 bytes or
/// more, its line feed included), "empty hex number for chunk length", "invalid byte in chunk
/// length", "http chunk length too large" (more than 16 hex digits), "malformed chunked
/// encoding" (chunk data not followed by "\r\n"). Once an error is returned, every later call
/// returns it again.
class chunked_decoder {
 public:
  /// Decodes the n raw bytes at buf in place: the data bytes are moved to the front of buf and
  /// the framing is dropped. Returns how many data bytes are now at the front of buf, or the
  /// framing error. Once the body has ended (last chunk and trailer read), done() is true and
  /// the rest of the input is left alone: excess() tells how many bytes of this call lay
  /// beyond the body's end.
  result<std::size_t> decode(char* buf, std::size_t n);

  /// True once the last chunk and the trailer section have been read.
  bool done() const { return state_ == state::done; }

  /// The number of bytes of the last decode() call that followed the end of the body.
  std::size_t excess() const { return excess_; }

  /// To call when the connection ends: the error for a body cut short ("unexpected EOF",
  /// error_kind::unexpected_eof), or success when done().
  result<void> finish() const;

 private:
  enum class state : std::uint8_t { chunk_size, chunk_data, chunk_crlf, trailer, done, failed };

  void start_line();
  void size_line_byte(char c);
  void feed_hex(char c);
  error fail(const char* text);

  state state_ = state::chunk_size;
  std::uint64_t remaining_ = 0;  // chunk_data: data bytes still to come in this chunk
  std::size_t excess_ = 0;
  std::size_t line_len_ = 0;     // chunk_size, trailer: bytes of the current line so far
  // chunk_size: the hex number read so far, and the verdict on the line once it ends.
  std::uint64_t size_ = 0;
  unsigned digits_ = 0;
  bool pending_blank_ = false;   // blanks seen that only a later non-blank byte would keep
  bool in_extension_ = false;    // after ';': the rest of the line is ignored
  const char* size_error_ = nullptr;
  // chunk_crlf: the first of the two bytes, once it has arrived.
  bool have_cr_byte_ = false;
  char cr_byte_ = 0;
  bool line_starts_cr_ = false;  // trailer: the line so far is "\r"
  const char* failure_ = nullptr;
};

}  // namespace fanfetch::http1

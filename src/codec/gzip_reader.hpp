#pragma once
// A streaming reader of gzip data (RFC 1952): one or more members in a row, each a header, raw
// deflate data decoded by an inflate_engine, and a trailer whose CRC-32 and length are checked.
// It works on whatever slices of input arrive and keeps no more than the engine's window and
// a few header bytes, so memory stays constant whatever the size of the stream.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "codec/inflate_engine.hpp"

namespace fanfetch::codec {

class gzip_reader {
 public:
  struct step {
    std::size_t consumed = 0;  // input bytes taken (the caller must not offer them again)
    std::size_t produced = 0;  // decoded bytes written to the front of `out`
  };

  explicit gzip_reader(std::unique_ptr<inflate_engine> engine = make_inflate_engine());

  /// Takes input and writes decoded bytes. Call again with the rest of the input (or none)
  /// until it produces nothing and has taken all the input; then offer more, or call finish()
  /// when the stream has ended. Bytes produced before an error were valid and stay counted:
  /// an error is only returned by a call that produced nothing.
  result<step> decode(std::span<const char> in, std::span<char> out);

  /// The input has ended: an error when it ended anywhere but between two members.
  result<void> finish() const;

 private:
  enum class state { header, data, trailer, failed };

  // Feeds header or trailer bytes from `in` (after any bytes the engine over-read); returns
  // how many input bytes were used.
  std::size_t take_header_bytes(std::span<const char> in, std::optional<error>& err);
  std::size_t take_trailer_bytes(std::span<const char> in, std::optional<error>& err);
  result<void> header_byte(unsigned char b);
  result<void> check_trailer();
  void start_member();

  std::unique_ptr<inflate_engine> engine_;
  state state_ = state::header;

  // Header parsing, byte at a time (headers are short).
  enum class header_part { fixed, extra_len, extra, name, comment, hcrc, done };
  header_part part_ = header_part::fixed;
  std::array<unsigned char, 10> fixed_{};
  std::size_t have_ = 0;             // bytes of the current part
  std::uint32_t extra_left_ = 0;     // FEXTRA bytes still to skip
  std::uint8_t flags_ = 0;
  std::uint32_t header_crc_ = 0;     // CRC-32 of the header so far, for FHCRC
  std::array<unsigned char, 2> scratch_{};  // FEXTRA length or FHCRC bytes

  // Data and trailer.
  std::uint32_t crc_ = 0;
  std::uint32_t size_ = 0;  // decoded length modulo 2^32
  std::array<unsigned char, 8> trailer_{};
  std::size_t trailer_have_ = 0;

  // Bytes after the deflate data that the engine took but did not use; they come before any
  // further input.
  std::array<char, inflate_engine::max_overread> over_{};
  std::size_t over_begin_ = 0, over_end_ = 0;

  std::optional<error> failure_;
};

}  // namespace fanfetch::codec

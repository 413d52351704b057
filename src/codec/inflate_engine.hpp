#pragma once
// A raw deflate decompressor (RFC 1951), streaming, behind a small interface so that the gzip
// member reader runs over whichever library this build has: ISA-L when it was found (about three
// times faster), zlib otherwise. Both are always compiled where available, so both are tested.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace fanfetch::codec {

enum class inflate_status {
  ok,          // progress made, or more input or output space is needed
  stream_end,  // the final block has ended
  corrupt,     // the input is not valid deflate data
  no_memory,   // the library could not allocate its window
};

struct inflate_step {
  /// Input bytes taken. At stream_end this may include a few bytes past the end of the deflate
  /// data that the engine had already pulled into its bit buffer; take_overread() hands them back.
  std::size_t consumed = 0;
  std::size_t produced = 0;
  inflate_status status = inflate_status::ok;
};

class inflate_engine {
 public:
  /// The most bytes past the end of a deflate stream an engine may have taken: its bit buffer.
  static constexpr std::size_t max_overread = 8;

  virtual ~inflate_engine() = default;

  /// Starts a new deflate stream, keeping the allocations of the previous one.
  virtual void reset() = 0;

  /// Decodes from `in` into `out` as far as both allow. May produce output with no input (the
  /// engine can hold decoded bytes that did not fit) and take input with no room for output.
  /// After stream_end or corrupt, only reset() may follow.
  virtual inflate_step inflate(std::span<const char> in, std::span<char> out) = 0;

  /// After stream_end: copies the bytes that follow the deflate data and were already counted
  /// as consumed (at most max_overread, in stream order) into `dst`; returns how many.
  virtual std::size_t take_overread(std::span<char, max_overread> dst) = 0;

  /// Compressed bytes of the current stream the engine has taken, less whole bytes still
  /// unread in its bit buffer: where it stands when it reports corruption (best effort; an
  /// engine that decodes ahead detects a fault some bytes after its first byte).
  virtual std::uint64_t position() const = 0;

  /// CRC-32 (RFC 1952) of `data`, continuing from `crc` (0 to start).
  virtual std::uint32_t crc32(std::uint32_t crc, std::span<const char> data) const = 0;
};

using inflate_engine_factory = std::unique_ptr<inflate_engine> (*)();

/// zlib, always available.
std::unique_ptr<inflate_engine> make_zlib_inflate_engine();

#if defined(FANFETCH_HAVE_ISAL) && FANFETCH_HAVE_ISAL
/// ISA-L igzip.
std::unique_ptr<inflate_engine> make_isal_inflate_engine();
#endif

/// The fastest engine this build has (chosen at compile time).
std::unique_ptr<inflate_engine> make_inflate_engine();

}  // namespace fanfetch::codec

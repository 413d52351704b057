// Differential libFuzzer target: the same gzip bytes through the reader over zlib and over
// ISA-L must give the same outcome: the same bytes when the stream is good; when it is not,
// the same error (the corrupt-data offset aside, which is best effort per engine) and the
// same bytes up to where the earlier of the two stopped. The first byte chooses the slice
// and output sizes, so that both engines also meet awkward buffer boundaries.
//
// Two differences are allowed, both on corrupt data, where zlib and igzip notice the fault in
// different places (see isal_inflate_engine.cpp):
// - zlib finds corruption that igzip does not, or not yet (igzip judges a block header only
//   once it has all of it, and takes incomplete Huffman codes); then zlib's bytes begin ISA-L's;
// - igzip finds a corrupt block header that zlib is still reading when the input ends; then
//   zlib says "unexpected EOF", and one's bytes begin the other's.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gzip_drive.hpp"

#if !(defined(FANFETCH_HAVE_ISAL) && FANFETCH_HAVE_ISAL)
#error "the differential target needs ISA-L (libisal-dev)"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fanfetch;
  if (size < 1) return 0;
  const std::size_t piece = (data[0] & 0x0f) == 0 ? size : (data[0] & 0x0f) * 7;
  const std::size_t out_size = (data[0] >> 4) == 0 ? (1 << 16) : (data[0] >> 4) * 13;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto z = fuzz::drive_gzip(&codec::make_zlib_inflate_engine, in, piece, out_size);
  const auto i = fuzz::drive_gzip(&codec::make_isal_inflate_engine, in, piece, out_size);
  const bool z_corrupt = z.err.starts_with("flate: corrupt input");
  const bool i_corrupt = i.err.starts_with("flate: corrupt input");
  if (z_corrupt && !i_corrupt && std::string_view(i.data).starts_with(z.data)) return 0;
  if (i_corrupt && z.err == "unexpected EOF" &&
      (std::string_view(i.data).starts_with(z.data) ||
       std::string_view(z.data).starts_with(i.data))) {
    return 0;
  }
  fuzz::require_agreement("zlib", z, "isa-l", i);
  return 0;
}

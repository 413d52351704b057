// libFuzzer target for the gzip reader over this build's inflate engine. The first two bytes
// choose an input slice size and an output buffer size; the rest is read once whole into a
// large buffer and once in those slices into that buffer. The reader keeps decode()'s contract
// on every call (see gzip_drive.hpp) and both runs agree.
//
// One allowance, for ISA-L on corrupt data: igzip copies a match that reaches back before the
// start of the stream from its own buffer before it reports the distance invalid, and what
// that buffer holds depends on whether it decoded into the caller's buffer or its own, which
// the output size decides. So when both runs fail with the same error, their bytes need only
// agree as far as zlib, which stops exactly at the fault, decoded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gzip_drive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fanfetch;
  if (size < 2) return 0;
  const std::size_t piece = data[0] % 32 + 1;
  const std::size_t out_size = data[1] % 64 + 1;
  const std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);

  const auto whole = fuzz::drive_gzip(&codec::make_inflate_engine, in, in.size() + 1, 1 << 16);
  const auto cut = fuzz::drive_gzip(&codec::make_inflate_engine, in, piece, out_size);
  if (!fuzz::agree(whole, cut) && !whole.err.empty() &&
      fuzz::without_offset(whole.err) == fuzz::without_offset(cut.err)) {
    const auto exact = fuzz::drive_gzip(&codec::make_zlib_inflate_engine, in, in.size() + 1, 1 << 16);
    if (fuzz::without_offset(exact.err) == fuzz::without_offset(whole.err) &&
        std::string_view(whole.data).starts_with(exact.data) &&
        std::string_view(cut.data).starts_with(exact.data)) {
      return 0;
    }
  }
  fuzz::require_agreement("whole", whole, "in slices", cut);
  return 0;
}

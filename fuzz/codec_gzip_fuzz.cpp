// libFuzzer target for the gzip reader over this build's inflate engine. The first two bytes
// choose an input slice size and an output buffer size; the rest is read once whole into a
// large buffer and once in those slices into that buffer. The reader keeps decode()'s contract
// on every call (see gzip_drive.hpp) and both runs agree.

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
  fuzz::require_agreement("whole", whole, "in slices", cut);
  return 0;
}

// libFuzzer target for the chunked decoder (clang only, not part of the default build):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I src \
//     fuzz/http1_chunked_fuzz.cpp src/http1/chunked_decoder.cpp -o build/http1_chunked_fuzz
// The first input byte chooses a piece size; the rest is decoded once whole and once in pieces
// of that size. Both runs must agree on the data, the error and the excess.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http1/chunked_decoder.hpp"

namespace {

struct outcome {
  std::string data, err;
  std::size_t excess = 0;
  bool operator==(const outcome&) const = default;
};

outcome run(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  fanfetch::http1::chunked_decoder dec;
  outcome out;
  for (std::size_t from = 0; from < size || from == 0; from += piece) {
    const std::size_t n = std::min(piece, size - from);
    std::vector<char> buf(data + from, data + from + n);
    auto got = dec.decode(buf.data(), buf.size());
    if (!got) return outcome{{}, got.err().text, 0};
    if (got.value() > n) std::abort();
    out.data.append(buf.data(), got.value());
    if (dec.done()) {
      if (dec.excess() > n) std::abort();
      out.excess = dec.excess() + (size - from - n);
      return out;
    }
    if (from + n >= size) break;
  }
  if (auto finished = dec.finish(); !finished) return outcome{{}, finished.err().text, 0};
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 16 + 1;
  if (!(run(data + 1, size - 1, size) == run(data + 1, size - 1, piece))) std::abort();
  return 0;
}

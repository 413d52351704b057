// libFuzzer target for the response-head parser (clang only, not part of the default build):
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I src \
//     fuzz/http1_head_fuzz.cpp src/http1/head_parser.cpp src/text/quote.cpp -lunistring \
//     -o build/http1_head_fuzz
// Checks that finding the end of a head gives the same answer whether the bytes arrive at
// once or one by one, and that parsing and the header helpers never crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http1/head_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fanfetch::http1;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  std::size_t scanned = 0;
  const std::size_t whole = find_head_end(in, scanned);
  std::size_t piecewise = std::string_view::npos;
  scanned = 0;
  for (std::size_t have = 0; have <= in.size() && piecewise == std::string_view::npos; ++have) {
    piecewise = find_head_end(in.substr(0, have), scanned);
  }
  if (whole != piecewise) std::abort();

  auto head = parse_head(whole == std::string_view::npos ? in : in.substr(0, whole));
  if (head) {
    (void)content_length(head.value());
    (void)is_chunked(head.value());
    (void)wants_close(head.value());
  }
  return 0;
}

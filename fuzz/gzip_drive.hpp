#pragma once
// Drives a gzip_reader the way a response body does, for the gzip fuzz targets: the input is
// offered in slices of a given size, each slice until it is all taken and nothing more comes
// out, then finish(). Every rule of decode()'s contract is checked on the way; a broken rule
// aborts, which the fuzzer reports as a crash.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/gzip_reader.hpp"

namespace fanfetch::fuzz {

struct gzip_outcome {
  std::string data;  // every byte decoded, including those before an error
  std::string err;   // empty when the stream ended cleanly
};

/// The error text with the number after "offset " dropped: where an engine notices corrupt
/// data is best effort (one that decodes ahead notices later), what it notices is not.
inline std::string without_offset(std::string text) {
  const auto at = text.find("offset ");
  if (at != std::string::npos) text.erase(at + 7);
  return text;
}

inline gzip_outcome drive_gzip(codec::inflate_engine_factory make, std::string_view in,
                               std::size_t piece, std::size_t out_size) {
  codec::gzip_reader reader(make());
  gzip_outcome o;
  std::vector<char> out(out_size);
  // A reader that neither takes nor gives for this many calls in a row is stuck.
  const std::size_t max_idle_calls = 64;
  for (std::size_t from = 0;; from += piece) {
    const std::size_t n = std::min(piece, in.size() - std::min(from, in.size()));
    // A copy of its own, so that reading past the slice shows under AddressSanitizer.
    std::vector<char> slice(in.data() + std::min(from, in.size()),
                            in.data() + std::min(from, in.size()) + n);
    std::span<const char> rest(slice);
    std::size_t idle = 0;
    for (;;) {
      auto step = reader.decode(rest, out);
      if (!step) {
        o.err = step.err().text;
        // The error stays, and comes back whole.
        auto again = reader.decode({}, out);
        if (again || again.err().text != o.err) std::abort();
        if (auto finished = reader.finish(); finished || finished.err().text != o.err) std::abort();
        return o;
      }
      if (step->consumed > rest.size() || step->produced > out.size()) std::abort();
      o.data.append(out.data(), step->produced);
      rest = rest.subspan(step->consumed);
      if (step->consumed == 0 && step->produced == 0) {
        if (rest.empty()) break;
        if (++idle > max_idle_calls) std::abort();
      } else {
        idle = 0;
      }
    }
    if (from + piece >= in.size()) break;
  }
  if (auto finished = reader.finish(); !finished) o.err = finished.err().text;
  return o;
}

/// Whether two runs over the same bytes agree: the same bytes when both end cleanly; the
/// same error, ignoring the offset, and one's bytes a prefix of the other's when both fail
/// (an engine may decode a little ahead of the fault, and how far depends on its buffers).
inline bool agree(const gzip_outcome& a, const gzip_outcome& b) {
  if (a.err.empty() != b.err.empty()) return false;
  if (a.err.empty()) return a.data == b.data;
  if (without_offset(a.err) != without_offset(b.err)) return false;
  const auto& shorter = a.data.size() <= b.data.size() ? a.data : b.data;
  const auto& longer = a.data.size() <= b.data.size() ? b.data : a.data;
  return std::string_view(longer).starts_with(shorter);
}

/// Aborts, after saying what the two runs gave, unless they agree.
inline void require_agreement(const char* a_name, const gzip_outcome& a, const char* b_name,
                              const gzip_outcome& b) {
  if (agree(a, b)) return;
  for (const auto& [name, o] : {std::pair{a_name, &a}, std::pair{b_name, &b}}) {
    std::fprintf(stderr, "%s: %zu bytes, error \"%s\"\n", name, o->data.size(), o->err.c_str());
  }
  std::abort();
}

}  // namespace fanfetch::fuzz

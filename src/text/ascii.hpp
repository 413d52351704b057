#pragma once
// ASCII-only case folding for protocol tokens (header names, codings, schemes).

#include <algorithm>
#include <string_view>

namespace fanfetch {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

}  // namespace fanfetch

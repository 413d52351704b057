#include "text/quote.hpp"

#include <unictype.h>

#include <cstdint>

namespace fanfetch {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the front of s (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF). Returns its length, or 0 when the first byte does not start one.
std::size_t decode_utf8(std::string_view s, char32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    len = 2;
    cp = c0 & 0x1f;
  } else if (c0 >= 0xe0 && c0 <= 0xef) {
    len = 3;
    cp = c0 & 0x0f;
    if (c0 == 0xe0) lo = 0xa0;  // overlong
    if (c0 == 0xed) hi = 0x9f;  // surrogates
  } else if (c0 >= 0xf0 && c0 <= 0xf4) {
    len = 4;
    cp = c0 & 0x07;
    if (c0 == 0xf0) lo = 0x90;  // overlong
    if (c0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char lo_i = i == 1 ? lo : 0x80, hi_i = i == 1 ? hi : 0xbf;
    if (b(i) < lo_i || b(i) > hi_i) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  return len;
}

bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  static const uc_general_category_t printable = uc_general_category_or(
      uc_general_category_or(UC_CATEGORY_L, UC_CATEGORY_M),
      uc_general_category_or(uc_general_category_or(UC_CATEGORY_N, UC_CATEGORY_P), UC_CATEGORY_S));
  return uc_is_general_category(static_cast<ucs4_t>(cp), printable);
}

void append_hex(std::string& out, char prefix, std::uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex_digits[(v >> shift) & 0xf];
}

// Writes s with every code point that is not printable as an escape: \a \b \f \n \r \t \v,
// \xNN (below 0x20, 0x7F, and each byte outside valid UTF-8), \uNNNN or \UNNNNNNNN. With
// quote_marks, '"' and '\' get a backslash too.
void append_escaped(std::string& out, std::string_view s, bool quote_marks) {
  while (!s.empty()) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(s, cp);
    if (len == 0) {
      append_hex(out, 'x', static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (quote_marks && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (is_printable(cp)) {
      out.append(s.data(), len);
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7f) {
            append_hex(out, 'x', cp, 2);
          } else if (cp < 0x10000) {
            append_hex(out, 'u', cp, 4);
          } else {
            append_hex(out, 'U', cp, 8);
          }
      }
    }
    s.remove_prefix(len);
  }
}

// The first shown_value_limit bytes of s, less a UTF-8 sequence that the limit would split.
std::string_view shown_part(std::string_view s) {
  if (s.size() <= shown_value_limit) return s;
  std::size_t end = shown_value_limit;
  // Back up over continuation bytes (at most three) to the start of the sequence they end.
  for (int i = 0; i < 3 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80; ++i) --end;
  return s.substr(0, end);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  append_escaped(out, s, true);
  out += '"';
  return out;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, false);
  return out;
}

std::string quote_cut(std::string_view s) {
  const std::string_view shown = shown_part(s);
  std::string out = quote(shown);
  if (shown.size() < s.size()) out += "...";
  return out;
}

std::string escape_controls_cut(std::string_view s) {
  const std::string_view shown = shown_part(s);
  std::string out = escape_controls(shown);
  if (shown.size() < s.size()) out += "...";
  return out;
}

}  // namespace fanfetch

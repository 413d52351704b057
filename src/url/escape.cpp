#include "url/escape.hpp"

#include "text/quote.hpp"

namespace fanfetch::url_escape {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

error escape_error(std::string_view bad) { return error("invalid URL escape " + quote(bad)); }

}  // namespace

bool should_escape(unsigned char c, mode m) {
  // Unreserved alphanumerics (RFC 3986 section 2.3).
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;

  if (m == mode::host || m == mode::zone) {
    // Hosts allow the sub-delims of reg-name, ':' for the port and '[' ']' for IPv6 literals;
    // '<' '>' '"' are let through here because a host cannot percent-encode ASCII bytes.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }

  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (m) {
        case mode::path: return c == '?';
        case mode::path_segment: return c == '/' || c == ';' || c == ',' || c == '?';
        case mode::user_password: return c == '@' || c == '/' || c == '?' || c == ':';
        case mode::query_component: return true;
        case mode::fragment: return false;
        default: break;
      }
  }

  if (m == mode::fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

std::string escape(std::string_view s, mode m) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!should_escape(c, m)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

result<std::string> unescape(std::string_view s, mode m) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
        return escape_error(s.substr(i, 3));
      }
      const unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // A host may percent-encode only non-ASCII bytes, and "%25" for the '%' that
      // introduces an IPv6 zone (RFC 6874).
      if (m == mode::host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return escape_error(s.substr(i, 3));
      }
      // In a zone, escapes may not introduce ASCII bytes that could not be written directly.
      // A byte above 0x7f may be written either way, and is written back escaped.
      if (m == mode::zone && s.substr(i, 3) != "%25" && v != ' ' && v < 0x80 &&
          should_escape(v, mode::host)) {
        return escape_error(s.substr(i, 3));
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if ((m == mode::host || m == mode::zone) && static_cast<unsigned char>(c) < 0x80 &&
        should_escape(static_cast<unsigned char>(c), m)) {
      return error("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    if (c == '+' && m == mode::query_component) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
    ++i;
  }
  return out;
}

bool valid_encoded(std::string_view s, mode m) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (should_escape(static_cast<unsigned char>(ch), m)) return false;
    }
  }
  return true;
}

}  // namespace fanfetch::url_escape

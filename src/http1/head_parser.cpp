#include "http1/head_parser.hpp"

#include <limits>

#include "text/ascii.hpp"
#include "text/quote.hpp"

namespace fanfetch::http1 {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" / "`" / "|" /
//         "~" / DIGIT / ALPHA  (RFC 9110, section 5.6.2)
bool is_token_char(char c) {
  if (is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The line is the server's, shown without quotes: escaped so that it cannot drive the terminal.
error malformed_header_line(std::string_view line) {
  return error("malformed MIME header line: " + escape_controls_cut(line));
}

// Trims blanks, tabs and stray CRs from both ends.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return is_blank(c) || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the next line from the front of rest, without its "\n" or "\r\n".
std::string_view next_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Reads digits at the front of s into v; false when there are none or too many for an int.
bool take_number(std::string_view& s, int& v) {
  std::size_t i = 0;
  v = 0;
  while (i < s.size() && is_digit(s[i])) {
    if (i == 6) return false;
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  s.remove_prefix(i);
  return i > 0;
}

// HTTP-version = "HTTP/" DIGIT+ "." DIGIT+, of which only major version 1 is spoken here.
bool parse_version(std::string_view v, response_head& head) {
  if (!v.starts_with("HTTP/")) return false;
  v.remove_prefix(5);
  if (!take_number(v, head.version_major) || v.empty() || v.front() != '.') return false;
  v.remove_prefix(1);
  if (!take_number(v, head.version_minor) || !v.empty()) return false;
  return head.version_major == 1;
}

// status-line = HTTP-version SP status-code [SP reason-phrase]
result<response_head> parse_status_line(std::string_view line) {
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return error("malformed HTTP response " + quote_cut(line));
  const std::string_view version = line.substr(0, sp);
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const std::size_t code_end = rest.find(' ');
  const std::string_view code = rest.substr(0, code_end);
  if (code.size() != 3 || !is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2])) {
    return error("malformed HTTP status code " + quote_cut(code));
  }
  response_head head;
  head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (code_end != std::string_view::npos) head.reason = rest.substr(code_end + 1);
  if (!parse_version(version, head)) return error("malformed HTTP version " + quote_cut(version));
  return head;
}

// Calls f(name, value) for each field of the header block that follows the status line, in
// order, or returns the error of the first malformed line. A field and its obsolete
// continuation lines (RFC 9112, section 5.2) are one field, joined by one blank; a field
// without a name carries nothing that could be looked up and is skipped.
template <class F>
result<void> for_each_field(std::string_view rest, F f) {
  std::string_view line = next_line(rest);
  if (!line.empty() && is_blank(line.front())) {
    return error("malformed MIME header initial line: " + escape_controls_cut(line));
  }
  std::string logical;  // one buffer for every field: no allocation per line
  while (!line.empty()) {
    logical.assign(trim(line));
    for (;;) {
      line = next_line(rest);
      if (line.empty() || !is_blank(line.front())) break;
      logical += ' ';
      logical += trim(line);
    }

    const std::size_t colon = logical.find(':');
    if (colon == std::string::npos) return malformed_header_line(logical);
    const std::string_view name = std::string_view(logical).substr(0, colon);
    for (char c : name) {
      if (!is_token_char(c)) return malformed_header_line(logical);
    }
    if (!name.empty()) f(name, trim(std::string_view(logical).substr(colon + 1)));
  }
  return {};
}

// Splits a Connection or Transfer-Encoding value at commas and calls f with each trimmed token.
template <class F>
void for_each_token(const response_head& head, std::string_view name, F f) {
  for (const auto h : head.headers) {
    if (!iequals(h.name, name)) continue;
    std::string_view v = h.value;
    for (;;) {
      const std::size_t comma = v.find(',');
      const std::string_view token = trim(v.substr(0, comma));
      if (!token.empty()) f(token);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
}

bool has_token(const response_head& head, std::string_view name, std::string_view token) {
  bool found = false;
  for_each_token(head, name, [&](std::string_view t) { found = found || iequals(t, token); });
  return found;
}

}  // namespace

std::size_t find_head_end(std::string_view buf, std::size_t& scanned) {
  // Each '\n' is looked at once, and only the bytes before it decide whether it ends an empty
  // line, so appending to buf never changes the verdict on bytes already scanned.
  for (std::size_t i = scanned; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    const bool empty_line = i == 0 || buf[i - 1] == '\n' ||
                            (buf[i - 1] == '\r' && (i == 1 || buf[i - 2] == '\n'));
    if (empty_line) {
      scanned = i + 1;
      return i + 1;
    }
  }
  scanned = buf.size();
  return std::string_view::npos;
}

result<response_head> parse_head(std::string_view head, field_filter keep) {
  std::string_view rest = head;
  auto parsed = parse_status_line(next_line(rest));
  if (!parsed) return parsed;
  response_head& resp = parsed.value();

  // First check every field and measure those kept, then store them in lists of exactly that
  // size: a head of a million kept fields then never holds a list regrown to twice its need.
  std::size_t fields = 0, bytes = 0;
  auto checked = for_each_field(rest, [&](std::string_view name, std::string_view value) {
    if (!keep(name)) return;
    ++fields;
    bytes += name.size() + value.size();
  });
  if (!checked) return std::move(checked).err();
  if (fields == 0) return parsed;
  resp.headers.reserve(fields, bytes);
  (void)for_each_field(rest, [&](std::string_view name, std::string_view value) {
    if (keep(name)) resp.headers.add(name, value);
  });
  return parsed;
}

result<std::optional<std::int64_t>> content_length(const response_head& head) {
  std::optional<std::string_view> first;
  bool differ = false;
  for (const auto h : head.headers) {
    if (!iequals(h.name, "Content-Length")) continue;
    if (!first) {
      first = h.value;
    } else if (h.value != *first) {
      differ = true;
    }
  }
  if (!first) return std::optional<std::int64_t>{};
  if (differ) {
    // A head may repeat the field a million times: the list stops once it is as long as one
    // value may be, and "..." says that more followed.
    std::string text = "http: message cannot contain multiple Content-Length headers; got [";
    const std::size_t list_start = text.size();
    bool sep = false;
    for (const auto h : head.headers) {
      if (!iequals(h.name, "Content-Length")) continue;
      if (text.size() - list_start >= shown_value_limit) {
        text += " ...";
        break;
      }
      if (sep) text += ' ';
      text += quote_cut(h.value);
      sep = true;
    }
    text += ']';
    return error(std::move(text));
  }

  const std::string_view v = *first;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  bool ok = !v.empty();
  for (char c : v) {
    if (!is_digit(c) || n > (max - (c - '0')) / 10) {
      ok = false;
      break;
    }
    n = n * 10 + (c - '0');
  }
  if (!ok) return error("bad Content-Length " + quote_cut(v));
  return std::optional<std::int64_t>{n};
}

bool is_chunked(const response_head& head) {
  std::string_view last;
  for_each_token(head, "Transfer-Encoding", [&](std::string_view t) { last = t; });
  return iequals(last, "chunked");
}

bool wants_close(const response_head& head) {
  if (has_token(head, "Connection", "close")) return true;
  return head.version_major == 1 && head.version_minor == 0 &&
         !has_token(head, "Connection", "keep-alive");
}

}  // namespace fanfetch::http1

#include "url/url.hpp"

#include <algorithm>

#include "text/quote.hpp"
#include "url/escape.hpp"
#include "url/redact.hpp"

namespace fanfetch {
namespace {

using url_escape::mode;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

struct scheme_split {
  std::string_view scheme;
  std::string_view rest;
};

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
result<scheme_split> split_scheme(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return scheme_split{{}, s};
      continue;
    }
    if (c == ':') {
      if (i == 0) return error("missing protocol scheme");
      return scheme_split{s.substr(0, i), s.substr(i + 1)};
    }
    return scheme_split{{}, s};
  }
  return scheme_split{{}, s};
}

bool valid_optional_port(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

error invalid_port(std::string_view colon_port) {
  return error("invalid port " + quote_cut(colon_port) + " after host");
}

result<std::string> parse_host(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // IP-literal (RFC 3986) with an optional zone (RFC 6874): "[fe80::1%25en0]:80".
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return error("missing ']' in host");
    const auto colon_port = host.substr(close + 1);
    if (!valid_optional_port(colon_port)) return invalid_port(colon_port);
    const auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto before = url_escape::unescape(host.substr(0, zone), mode::host);
      if (!before) return std::move(before).err();
      auto zone_part = url_escape::unescape(host.substr(zone, close - zone), mode::zone);
      if (!zone_part) return std::move(zone_part).err();
      auto after = url_escape::unescape(host.substr(close), mode::host);
      if (!after) return std::move(after).err();
      return before.value() + zone_part.value() + after.value();
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto colon_port = host.substr(colon);
    if (!valid_optional_port(colon_port)) return invalid_port(colon_port);
  }
  return url_escape::unescape(host, mode::host);
}

bool valid_userinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        return true;
      default:
        return false;
    }
  });
}

struct authority_parts {
  std::optional<userinfo> user;
  std::string host;
};

result<authority_parts> parse_authority(std::string_view authority) {
  const auto at = authority.rfind('@');
  auto host = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::move(host).err();
  authority_parts parts{std::nullopt, std::move(host.value())};
  if (at == std::string_view::npos) return parts;

  const auto info = authority.substr(0, at);
  if (!valid_userinfo(info)) return error("url: invalid userinfo");
  userinfo user;
  const auto colon = info.find(':');
  auto name = url_escape::unescape(info.substr(0, colon), mode::user_password);
  if (!name) return std::move(name).err();
  user.username = std::move(name.value());
  if (colon != std::string_view::npos) {
    // The reason names no byte of the password: the URL it comes with shows it as "***".
    auto pass = url_escape::unescape(info.substr(colon + 1), mode::user_password);
    if (!pass) return error("invalid URL escape in password");
    user.password = std::move(pass.value());
    user.has_password = true;
  }
  parts.user = std::move(user);
  return parts;
}

// Sets path and, when the written encoding is not the default one, raw_path.
result<void> set_path(url& u, std::string_view p) {
  auto path = url_escape::unescape(p, mode::path);
  if (!path) return std::move(path).err();
  u.path = std::move(path.value());
  u.raw_path = url_escape::escape(u.path, mode::path) == p ? std::string() : std::string(p);
  return {};
}

result<void> set_fragment(url& u, std::string_view f) {
  auto frag = url_escape::unescape(f, mode::fragment);
  if (!frag) return std::move(frag).err();
  u.fragment = std::move(frag.value());
  u.raw_fragment =
      url_escape::escape(u.fragment, mode::fragment) == f ? std::string() : std::string(f);
  return {};
}

result<url> parse_without_fragment(std::string_view s) {
  url u;
  if (s == "*") {
    u.path = "*";
    return u;
  }
  auto split = split_scheme(s);
  if (!split) return std::move(split).err();
  u.scheme = lower(split->scheme);
  std::string_view rest = split->rest;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986 section 3).
      u.opaque = std::string(rest);
      return u;
    }
    // "cache_object:foo/bar" must not read as a relative path with a scheme-like segment.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return error("first path segment in URL cannot contain colon");
    }
  }

  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto parts = parse_authority(authority);
    if (!parts) return std::move(parts).err();
    u.user = std::move(parts->user);
    u.host = std::move(parts->host);
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    u.omit_host = true;
  }

  if (auto set = set_path(u, rest); !set) return std::move(set).err();
  return u;
}

// The text as written is quoted with any password masked, even when it did not parse so far
// as to find its user information. It may be a Location header of megabytes: cut, as every
// value a server chose.
error parse_error(std::string_view s, const error& reason) {
  return error("parse " + quote_cut(redact_password(s)) + ": " + reason.text);
}

// Removes "." and ".." segments from a merged path (RFC 3986 section 5.2.4).
std::string resolve_path(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    const auto slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return {};

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      const std::string str = dst.substr(1);
      const auto index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::string userinfo::encoded() const {
  std::string out = url_escape::escape(username, mode::user_password);
  if (has_password) {
    out += ':';
    out += url_escape::escape(password, mode::user_password);
  }
  return out;
}

result<url> url::parse(std::string_view s) {
  const auto hash = s.find('#');
  const std::string_view before = s.substr(0, hash);
  // Checked first and over the whole text, fragment included: a fragment is not sent, but it
  // is printed, and a line feed in it would forge a line of output.
  if (has_control_byte(s)) {
    return parse_error(has_control_byte(before) ? before : s,
                       error("url: invalid control character in URL"));
  }
  auto u = parse_without_fragment(before);
  if (!u) return parse_error(before, u.err());
  if (hash == std::string_view::npos || hash + 1 == s.size()) return u;
  if (auto set = set_fragment(u.value(), s.substr(hash + 1)); !set) {
    return parse_error(s, set.err());
  }
  return u;
}

std::string url::escaped_path() const {
  if (!raw_path.empty() && url_escape::valid_encoded(raw_path, mode::path)) {
    auto decoded = url_escape::unescape(raw_path, mode::path);
    if (decoded && decoded.value() == path) return raw_path;
  }
  if (path == "*") return "*";
  return url_escape::escape(path, mode::path);
}

std::string url::escaped_fragment() const {
  if (!raw_fragment.empty() && url_escape::valid_encoded(raw_fragment, mode::fragment)) {
    auto decoded = url_escape::unescape(raw_fragment, mode::fragment);
    if (decoded && decoded.value() == fragment) return raw_fragment;
  }
  return url_escape::escape(fragment, mode::fragment);
}

namespace {

enum class user_form { shown, redacted, omitted };

std::string serialise(const url& u, user_form form) {
  std::string buf;
  if (!u.scheme.empty()) {
    buf += u.scheme;
    buf += ':';
  }
  if (!u.opaque.empty()) {
    buf += u.opaque;
  } else {
    const bool user = u.user.has_value() && form != user_form::omitted;
    bool authority = false;
    if (!u.scheme.empty() || !u.host.empty() || user) {
      if (!(u.omit_host && u.host.empty() && !user)) {
        if (!u.host.empty() || !u.path.empty() || user) {
          buf += "//";
          authority = true;
        }
        if (user) {
          if (form == user_form::redacted && u.user->has_password) {
            buf += url_escape::escape(u.user->username, mode::user_password) + ":***";
          } else {
            buf += u.user->encoded();
          }
          buf += '@';
        }
        if (!u.host.empty()) buf += url_escape::escape(u.host, mode::host);
      }
    }
    std::string path = u.escaped_path();
    // Without an authority, a path that starts with "//" would read back as one; the second
    // slash is escaped so the text parses to the same path.
    if (!authority && path.starts_with("//")) path.replace(1, 1, "%2F");
    if (!path.empty() && path[0] != '/' && !u.host.empty()) buf += '/';
    if (buf.empty()) {
      // A first segment with a colon would read as a scheme (RFC 3986 section 4.2).
      if (path.substr(0, path.find('/')).find(':') != std::string::npos) buf += "./";
    }
    buf += path;
  }
  if (u.force_query || !u.raw_query.empty()) {
    buf += '?';
    buf += u.raw_query;
  }
  if (!u.fragment.empty()) {
    buf += '#';
    buf += u.escaped_fragment();
  }
  return buf;
}

}  // namespace

std::string url::string() const { return serialise(*this, user_form::shown); }
std::string url::redacted() const { return serialise(*this, user_form::redacted); }
std::string url::string_without_user() const { return serialise(*this, user_form::omitted); }

std::string url::request_uri() const {
  std::string out = opaque;
  if (out.empty()) {
    out = escaped_path();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    // A blank would end the request target on the request line, where a server would split
    // it; every other byte goes out as written. (The path is escaped already.)
    for (char c : raw_query) {
      if (c == ' ') {
        out += "%20";
      } else {
        out += c;
      }
    }
  }
  return out;
}

url url::resolve(const url& ref) const {
  url out = ref;
  if (ref.scheme.empty()) out.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    // Absolute URI or network-path reference: only dot segments are removed.
    (void)set_path(out, resolve_path(ref.escaped_path(), ""));
    return out;
  }
  if (!ref.opaque.empty()) {
    out.user.reset();
    out.host.clear();
    out.path.clear();
    return out;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    out.raw_query = raw_query;
    if (ref.fragment.empty()) {
      out.fragment = fragment;
      out.raw_fragment = raw_fragment;
    }
  }
  if (ref.path.empty() && !opaque.empty()) {
    out.opaque = opaque;
    out.user.reset();
    out.host.clear();
    out.path.clear();
    return out;
  }
  out.host = host;
  out.user = user;
  (void)set_path(out, resolve_path(escaped_path(), ref.escaped_path()));
  return out;
}

std::string url::hostname() const {
  std::string_view h = host;
  const auto colon = h.rfind(':');
  if (colon != std::string_view::npos && valid_optional_port(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string url::port() const {
  std::string_view h = host;
  const auto colon = h.rfind(':');
  if (colon != std::string_view::npos && valid_optional_port(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return {};
}

}  // namespace fanfetch

#pragma once
// A parsed URL: the grammar of RFC 3986 as browsers and HTTP clients read it in practice,
// with the decoded parts, the original encoding where it matters, reference resolution
// (RFC 3986 section 5.2) and serialisation.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace fanfetch {

struct userinfo {
  std::string username;
  std::string password;
  bool has_password = false;

  /// The encoded form "user" or "user:password", as written before the '@'.
  std::string encoded() const;
};

struct url {
  std::string scheme;  // lower case
  std::string opaque;  // the rest after "scheme:" when it does not begin with '/'
  std::optional<userinfo> user;
  std::string host;  // host or host:port, decoded; IPv6 literals keep their brackets
  std::string path;  // decoded
  std::string raw_path;  // the encoded path as written, when it differs from the default encoding
  bool omit_host = false;  // "scheme:/path" written without "//"
  bool force_query = false;  // a '?' with nothing after it
  std::string raw_query;
  std::string fragment;  // decoded
  std::string raw_fragment;

  /// Parses s. Errors read `parse "<s up to the first '#'>": <reason>`.
  static result<url> parse(std::string_view s);

  /// Resolves ref against this URL (RFC 3986 section 5.2).
  url resolve(const url& ref) const;

  /// The URL written back as text.
  std::string string() const;
  /// string() with the password, if any, replaced by "***".
  std::string redacted() const;
  /// string() without user information (what a Referer carries).
  std::string string_without_user() const;

  std::string escaped_path() const;
  std::string escaped_fragment() const;
  /// Path and query as sent on the request line ("/" for an empty path), a blank in the
  /// query written as "%20"; never the fragment.
  std::string request_uri() const;

  /// The host without port and without IPv6 brackets.
  std::string hostname() const;
  /// The port as written, or empty.
  std::string port() const;
};

}  // namespace fanfetch

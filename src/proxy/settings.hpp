#pragma once
// The proxy settings of the process, taken from its environment:
//   HTTP_PROXY, http_proxy    the proxy for "http" URLs (the first non-empty one)
//   HTTPS_PROXY, https_proxy  the proxy for "https" URLs
//   NO_PROXY, no_proxy        hosts reached directly (see bypass_list)
//   REQUEST_METHOD            set by a CGI server: an HTTP_PROXY there may come from a
//                             request's "Proxy:" header, so it is refused for "http" URLs.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "proxy/bypass.hpp"
#include "url/url.hpp"

namespace fanfetch::proxy {

/// A proxy as configured: where to dial it and how to authenticate.
struct endpoint {
  std::string scheme;  // "http", "https", "socks5" or "socks5h"
  std::string host;    // to dial: ASCII, no brackets
  std::string port;    // as written, else 80, 443 or 1080 by scheme
  std::optional<userinfo> user;

  /// Whether it is spoken to in SOCKS5. "socks5h" asks that the proxy resolve names, which
  /// our SOCKS5 does under either scheme: it always passes names unresolved.
  bool socks5() const { return scheme == "socks5" || scheme == "socks5h"; }

  /// "host:port" (IPv6 in brackets), the only way a proxy is ever named in a text: its
  /// user name and password are never shown.
  std::string address() const;
  /// "Basic base64(user:password)" when the proxy URL has user information, else empty.
  std::string basic_credentials() const;
};

/// Reads the non-empty value of the proxy variable `variable`. A value that begins with a
/// scheme of its own, http, https, socks5 or socks5h, is read as a URL as written; any other
/// is read after "http://" ("127.0.0.1:3128", "proxy.test:3128"). A value that does not
/// parse so, or names no host, cannot be used: the error names the variable and says why,
/// never with the value's password (see proxy_error.hpp).
result<endpoint> parse_endpoint(std::string_view variable, std::string_view value);

/// One scheme's proxy setting: nullopt when its variables are unset or empty (its URLs go
/// direct); else the proxy, or why the value cannot be used. An unusable value fails every
/// URL that it would serve rather than sending them around the proxy the user asked for.
using proxy_setting = std::optional<result<endpoint>>;

struct settings {
  proxy_setting http;   // for "http" URLs
  proxy_setting https;  // for "https" URLs
  bypass_list bypass;
  bool cgi = false;  // REQUEST_METHOD is non-empty

  /// The value of an environment variable, empty when unset.
  using lookup = std::function<std::string(std::string_view name)>;
  static settings from(const lookup& env);
  static settings from_environment();
};

/// The process's settings, read from the environment at the first call and kept; safe to
/// call from any thread.
class environment_settings {
 public:
  const settings& get();

 private:
  std::once_flag once_;
  settings settings_;
};

}  // namespace fanfetch::proxy

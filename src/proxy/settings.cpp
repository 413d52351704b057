#include "proxy/settings.hpp"

#include <cctype>
#include <cstdlib>

#include "net/dial_error.hpp"
#include "proxy/proxy_error.hpp"
#include "text/base64.hpp"
#include "url/host.hpp"

namespace fanfetch::proxy {
namespace {

bool usable_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "socks5" || s == "socks5h";
}

std::string default_port(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "80";
}

// Whether the text before the value's first ':' is one of our schemes, in any letter case.
bool names_usable_scheme(std::string_view value) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(value.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return usable_scheme(scheme);
}

// The URL that a value stands for. One that names its own scheme is meant as written, so a
// fault in it is reported as written ("http://127.0.0.1:abc" has an invalid port), not
// read again as the host "http" with the rest for a path.
std::string proxy_url_text(std::string_view value) {
  if (names_usable_scheme(value)) return std::string(value);
  return "http://" + std::string(value);
}

// Why `text` does not parse, in words that hold none of its password.
error unparsable(std::string_view variable, std::string_view text) {
  auto masked = url::parse(masked_setting(text));
  if (!masked) return setting_unparsable(variable, masked.err());
  return setting_bad_user_information(variable, text);
}

proxy_setting read_setting(const settings::lookup& env, std::string_view upper,
                           std::string_view lower) {
  std::string_view variable = upper;
  std::string value = env(upper);
  if (value.empty()) {
    variable = lower;
    value = env(lower);
  }
  if (value.empty()) return std::nullopt;
  return parse_endpoint(variable, value);
}

std::string first_non_empty(const settings::lookup& env, std::string_view a, std::string_view b) {
  std::string v = env(a);
  return v.empty() ? env(b) : v;
}

}  // namespace

std::string endpoint::address() const { return net::join_host_port(host, port); }

std::string endpoint::basic_credentials() const {
  if (!user) return {};
  return "Basic " + base64_encode(user->username + ":" + user->password);
}

result<endpoint> parse_endpoint(std::string_view variable, std::string_view value) {
  const std::string text = proxy_url_text(value);
  auto u = url::parse(text);
  if (!u) return unparsable(variable, text);
  if (u->hostname().empty()) return setting_without_host(variable, text);
  endpoint e;
  e.scheme = u->scheme;
  e.host = dial_host(u.value());
  e.port = u->port();
  if (e.port.empty()) e.port = default_port(e.scheme);
  e.user = u->user;
  return e;
}

settings settings::from(const lookup& env) {
  settings s;
  s.http = read_setting(env, "HTTP_PROXY", "http_proxy");
  s.https = read_setting(env, "HTTPS_PROXY", "https_proxy");
  s.bypass = bypass_list::parse(first_non_empty(env, "NO_PROXY", "no_proxy"));
  s.cgi = !env("REQUEST_METHOD").empty();
  return s;
}

settings settings::from_environment() {
  return from([](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  });
}

const settings& environment_settings::get() {
  std::call_once(once_, [this] { settings_ = settings::from_environment(); });
  return settings_;
}

}  // namespace fanfetch::proxy

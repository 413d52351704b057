#include "proxy/settings.hpp"

#include <cstdlib>

#include "net/dial_error.hpp"
#include "text/base64.hpp"
#include "url/host.hpp"

namespace fanfetch::proxy {
namespace {

bool usable_scheme(std::string_view s) { return s == "http" || s == "https" || s == "socks5"; }

std::string default_port(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return "80";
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

std::optional<endpoint> parse_endpoint(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto u = url::parse(value);
  if (!u || !usable_scheme(u->scheme)) u = url::parse("http://" + std::string(value));
  if (!u || !usable_scheme(u->scheme) || u->hostname().empty()) return std::nullopt;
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
  s.http = parse_endpoint(first_non_empty(env, "HTTP_PROXY", "http_proxy"));
  s.https = parse_endpoint(first_non_empty(env, "HTTPS_PROXY", "https_proxy"));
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

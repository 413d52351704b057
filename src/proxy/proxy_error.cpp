#include "proxy/proxy_error.hpp"

#include <string>

#include "text/quote.hpp"

namespace fanfetch::proxy {
namespace {

error setting_error(std::string_view variable, std::string_view why) {
  return error("proxy setting " + std::string(variable) + ": " + std::string(why));
}

}  // namespace

std::string masked_setting(std::string_view value) {
  const auto sep = value.find("://");
  const auto start = sep == std::string_view::npos ? 0 : sep + 3;
  const auto at = value.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(value);
  const auto colon = value.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(value);
  return std::string(value.substr(0, colon)) + ":***" + std::string(value.substr(at));
}

error setting_unparsable(std::string_view variable, const error& masked_parse_error) {
  return setting_error(variable, masked_parse_error.text);
}

error setting_bad_user_information(std::string_view variable, std::string_view value) {
  return setting_error(variable, "invalid escape or character in user name or password of " +
                                     quote(masked_setting(value)));
}

error setting_without_host(std::string_view variable, std::string_view value) {
  return setting_error(variable, "no host in " + quote(masked_setting(value)));
}

error proxyconnect(const error& cause) { return error("proxyconnect tcp: " + cause.text); }

error cgi_refusal() {
  return error("refusing to use HTTP_PROXY value in CGI environment; see https://httpoxy.org/");
}

error tunnel_refused(int status, std::string_view reason) {
  if (reason.empty()) return error("proxy refused CONNECT with status " + std::to_string(status));
  // The proxy chose these bytes: nothing in them may drive the user's terminal.
  return error(escape_controls_cut(reason));
}

error tunnel_timeout() { return error("http: proxy CONNECT timeout"); }

error tunnel_early_data() { return error("http: proxy sent data before the tunnel was used"); }

}  // namespace fanfetch::proxy

#include "proxy/proxy_error.hpp"

#include <string>

#include "text/quote.hpp"

namespace fanfetch::proxy {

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

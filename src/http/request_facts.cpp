/*
 * Flattens a URL and its already chosen route into the strings that dialling, sending and pooling
 * use.
 */
#include "http/request_facts.hpp"

#include "text/base64.hpp"
#include "url/host.hpp"

namespace fanfetch::http {

request_facts facts_for(const url& u, proxy::route route) {
  request_facts f;
  f.secure = u.scheme == "https";
  f.dial_host = dial_host(u);
  f.dial_port = dial_port(u);
  f.host_value = host_header_value(u);
  f.target = route.request_target(u);
  if (u.user) f.authorization = "Basic " + base64_encode(u.user->username + ":" + u.user->password);
  // The scheme is in the direct key, so http and https never share a connection.
  f.pool_key = route.via_proxy() ? route.pool_key
                                 : u.scheme + "://" + f.dial_host + ":" + f.dial_port;
  // Moved last, since the target and pool key above still read the route.
  f.route = std::move(route);
  return f;
}

}  // namespace fanfetch::http

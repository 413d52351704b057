#pragma once
// What one request needs to know about its URL and route, worked out once: where to connect,
// what to send, and which pooled or shared connections it may use.

#include <string>
#include <string_view>

#include "proxy/route.hpp"
#include "url/url.hpp"

namespace fanfetch::http {

struct request_facts {
  // Whether the URL's scheme is "https". The facts hold nothing of the URL itself: a dial
  // made for a request may outlive it (another request takes its connection).
  bool secure = false;
  proxy::route route;      // direct, or through which proxy
  std::string dial_host;   // the origin's name or address as dialled: ASCII, no brackets
  std::string dial_port;
  std::string host_value;  // Host header and :authority
  std::string target;      // request target: origin form, or absolute form for a forward proxy
  std::string authorization;  // "Basic ..." from the URL's user information, or empty
  std::string pool_key;       // connections to the same key may serve the request

  bool https() const { return secure; }
};

request_facts facts_for(const url& u, proxy::route route);

}  // namespace fanfetch::http

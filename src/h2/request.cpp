#include "h2/request.hpp"

namespace fanfetch::h2 {

request_header_list request_headers(const request& r) {
  request_header_list h;
  h.push_back({":authority", r.host});
  h.push_back({":method", "GET"});
  h.push_back({":path", r.target});
  h.push_back({":scheme", "https"});
  if (!r.authorization.empty()) h.push_back({"authorization", r.authorization});
  h.push_back({"accept-encoding", "gzip"});
  h.push_back({"user-agent", user_agent});
  if (!r.referer.empty()) h.push_back({"referer", r.referer});
  return h;
}

}  // namespace fanfetch::h2

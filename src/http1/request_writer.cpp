/*
 * Builds the whole request in one string: the request line, then fields through add_field, which
 * ends each line itself, then the empty line that closes the head.
 */
#include "http1/request_writer.hpp"

namespace fanfetch::http1 {

namespace {
void add_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}
}  // namespace

std::string write_request(const request_fields& f) {
  std::string out;
  // The fixed text, Referer's name included, fits in 128; authorization values are not counted and
  // may regrow the string.
  out.reserve(128 + f.target.size() + f.host.size() + f.referer.size());
  out += "GET ";
  out += f.target;
  out += " HTTP/1.1\r\n";
  add_field(out, "Host", f.host);
  add_field(out, "User-Agent", user_agent);
  if (!f.authorization.empty()) add_field(out, "Authorization", f.authorization);
  if (!f.referer.empty()) add_field(out, "Referer", f.referer);
  add_field(out, "Accept-Encoding", "gzip");
  if (!f.proxy_authorization.empty()) add_field(out, "Proxy-Authorization", f.proxy_authorization);
  out += "\r\n";
  return out;
}

}  // namespace fanfetch::http1

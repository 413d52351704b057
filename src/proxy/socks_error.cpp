/*
 * Words the failures of a SOCKS5 exchange as errors whose text starts with the proxy's address.
 * The public functions that return an error supply only the detail and pass it through one helper,
 * which adds the prefix. Codes from the proxy are shown in hex when they have no text of their
 * own. The target and the port go through the cutting escapers first, because the helper escapes
 * nothing.
 */
#include "proxy/socks_error.hpp"

#include <cstdio>

#include "base/eof.hpp"
#include "text/quote.hpp"

namespace fanfetch::proxy {
namespace {

// Keeps the low eight bits and pads to two digits: 9 gives 0x09, and 0x105 would give 0x05.
std::string hex_byte(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", v & 0xffu);
  return buf;
}

// Copies both views into the text unchanged, so escaping is up to the caller.
error socks_error(std::string_view proxy, std::string_view what) {
  return error("socks5 proxy " + std::string(proxy) + ": " + std::string(what));
}

}  // namespace

// Code 0, success in the protocol, has no case here and would read as unknown reply code 0x00.
std::string socks_reply_text(unsigned code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code " + hex_byte(code);
  }
}

error socks_refused(std::string_view proxy, std::string_view target, unsigned code) {
  return socks_error(proxy,
                     "connect to " + escape_controls_cut(target) + ": " + socks_reply_text(code));
}

error socks_io(std::string_view proxy, const error& cause) { return socks_error(proxy, cause.text); }
error socks_eof(std::string_view proxy) { return socks_error(proxy, unexpected_eof().text); }
error socks_timeout(std::string_view proxy) { return socks_error(proxy, "i/o timeout"); }

error socks_bad_version(std::string_view proxy, unsigned version) {
  return socks_error(proxy, "unexpected protocol version " + hex_byte(version));
}

error socks_no_acceptable_method(std::string_view proxy) {
  return socks_error(proxy, "no acceptable authentication method");
}

error socks_unexpected_method(std::string_view proxy, unsigned method) {
  return socks_error(proxy, "unexpected authentication method " + hex_byte(method));
}

error socks_auth_failed(std::string_view proxy) {
  return socks_error(proxy, "username/password authentication failed");
}

error socks_bad_address_type(std::string_view proxy, unsigned type) {
  return socks_error(proxy, "unknown address type " + hex_byte(type) + " in reply");
}

error socks_bad_credentials(std::string_view proxy) {
  return socks_error(proxy, "username must be 1 to 255 bytes and password at most 255 bytes");
}

error socks_bad_host_name(std::string_view proxy) {
  return socks_error(proxy, "host name must be 1 to 255 bytes");
}

// The quotes keep an empty port visible in the text.
error socks_invalid_port(std::string_view proxy, std::string_view port) {
  return socks_error(proxy, "invalid port " + quote_cut(port));
}

}  // namespace fanfetch::proxy

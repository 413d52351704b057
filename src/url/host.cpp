#include "url/host.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>

namespace fanfetch {
namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void remove_zone(std::string& host) {
  if (!host.starts_with('[')) return;
  const auto close = host.rfind(']');
  if (close == std::string::npos) return;
  const auto percent = host.rfind('%', close);
  if (percent == std::string::npos) return;
  host.erase(percent, close - percent);
}

}  // namespace

std::string host_to_ascii(std::string_view name) {
  if (is_ascii(name)) return std::string(name);
  char* out = nullptr;
  const std::string in(name);
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(in.c_str()),
                                reinterpret_cast<uint8_t**>(&out),
                                IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || out == nullptr) return in;
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

std::string host_header_value(const url& u) {
  std::string host = u.host;
  // Cut at a blank or slash: they cannot be part of a host on the wire.
  if (const auto cut = host.find_first_of(" /"); cut != std::string::npos) host.resize(cut);
  const std::string port = u.port();
  const std::string name = u.hostname();
  std::string value;
  if (host.starts_with('[')) value += '[';
  value += host_to_ascii(name);
  if (host.starts_with('[')) value += ']';
  if (!port.empty()) value += ":" + port;
  remove_zone(value);
  return value;
}

std::string dial_host(const url& u) { return host_to_ascii(u.hostname()); }

std::string dial_port(const url& u) {
  std::string port = u.port();
  if (!port.empty()) return port;
  return u.scheme == "https" ? "443" : "80";
}

}  // namespace fanfetch

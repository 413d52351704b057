/*
 * Turns a comma-separated list into address, network and name entries once, then tests each host
 * against them. Parsing and matching both go through parse_ip, which decides whether a host is
 * compared as 16 bytes or as text; an address never reaches the name entries. Both sides are
 * lower-cased before the comparison.
 */
#include "proxy/bypass.hpp"

#include "platform/inet.hpp"

#include <charconv>
#include <cstring>

#include "text/ascii.hpp"
#include "url/host.hpp"

namespace fanfetch::proxy {
namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_ipv4_mapped(const ip_address& a) {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.bytes.data(), prefix, sizeof prefix) == 0;
}

bool in_network(const ip_address& a, const ip_address& net, unsigned prefix) {
  const unsigned whole = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a.bytes.data(), net.bytes.data(), whole) != 0) return false;
  // Also keeps a prefix of 128 from reading bytes[16], one past the end.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (net.bytes[whole] & mask);
}

// "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address has more than one colon
// and no port.
void split_entry(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    // Without a closing bracket the entry stays whole as the host, with no port.
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    if (entry.substr(close + 1).starts_with(':')) port = entry.substr(close + 2);
    return;
  }
  const auto colon = entry.find(':');
  // Exactly one colon separates a port; with a second one the entry is taken as a bare IPv6
  // address.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

}  // namespace

std::optional<ip_address> parse_ip(std::string_view s) {
  // inet_pton needs a terminated string, hence the copy. Without a '%', find gives npos and substr
  // keeps everything.
  const std::string text(s.substr(0, s.find('%')));
  ip_address a;
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // With the ten zero bytes before them, these two make the IPv4-mapped prefix that
    // is_ipv4_mapped looks for.
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(a.bytes.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(a.bytes.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

bool always_direct(std::string_view host) {
  if (host == "localhost") return true;
  const auto ip = parse_ip(host);
  if (!ip) return false;
  if (is_ipv4_mapped(*ip)) return ip->bytes[12] == 127;
  static const ip_address v6_loopback = [] {
    ip_address a;
    a.bytes[15] = 1;
    return a;
  }();
  return *ip == v6_loopback;
}

bypass_list bypass_list::parse(std::string_view list) {
  bypass_list out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string entry = lower(trim(list.substr(0, comma)));
    // The entry is consumed before any continue below, so each turn shortens the list and the loop
    // ends.
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      out.all_ = true;
      continue;
    }

    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      const auto addr = parse_ip(entry.substr(0, slash));
      const std::string_view bits = std::string_view(entry).substr(slash + 1);
      unsigned prefix = 0;
      const auto [ptr, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      if (!addr || bits.empty() || ec != std::errc() || ptr != bits.data() + bits.size()) continue;
      // An IPv4 network's prefix counts from the start of the mapped IPv4 part.
      const bool v4 = entry.find(':') == std::string::npos;
      if (prefix > (v4 ? 32u : 128u)) continue;
      out.networks_.push_back({*addr, v4 ? prefix + 96 : prefix});
      continue;
    }

    std::string_view host, port;
    split_entry(entry, host, port);
    if (host.empty()) continue;
    if (const auto addr = parse_ip(host)) {
      out.ips_.push_back({*addr, std::string(port)});
      continue;
    }
    // Dropping the star leaves ".example.com", which the next lines treat as subdomains only.
    if (host.starts_with("*.")) host.remove_prefix(1);
    domain_entry d;
    d.includes_self = !host.starts_with('.');
    // The leading dot keeps matches on label boundaries: "example.com" is stored as
    // ".example.com", which "notexample.com" does not end with.
    d.suffix = host_to_ascii(d.includes_self ? "." + std::string(host) : std::string(host));
    d.port = port;
    // Every name ends with an empty suffix, so one no longer than a dot is not stored.
    if (d.suffix.size() > 1) out.domains_.push_back(std::move(d));
  }
  return out;
}

// Ports are compared as text, so an entry's "080" does not match "80".
bool bypass_list::matches(std::string_view host_in, std::string_view port) const {
  if (all_) return true;
  const std::string host = lower(host_in);
  if (const auto ip = parse_ip(host)) {
    for (const auto& e : ips_) {
      if (e.addr == *ip && (e.port.empty() || e.port == port)) return true;
    }
    for (const auto& n : networks_) {
      // Network entries hold no port, so they match on any.
      if (in_network(*ip, n.addr, n.prefix)) return true;
    }
    return false;
  }
  for (const auto& d : domains_) {
    // A name matches by ending in the suffix or, with includes_self, by equalling it without its
    // dot.
    const bool name_matches =
        host.ends_with(d.suffix) ||
        (d.includes_self && std::string_view(host) == std::string_view(d.suffix).substr(1));
    if (name_matches && (d.port.empty() || d.port == port)) return true;
  }
  return false;
}

}  // namespace fanfetch::proxy

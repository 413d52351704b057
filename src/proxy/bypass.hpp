#pragma once
// Which hosts skip the proxy: loopback always, and the hosts named in a NO_PROXY-style list.
// Pure (no I/O), so that the rules can be tested as a table.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fanfetch::proxy {

/// An IPv4 or IPv6 address in one 16-byte form: IPv4 as IPv4-mapped IPv6, so that
/// "::ffff:10.0.0.1" and "10.0.0.1" are the same address.
struct ip_address {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const ip_address&) const = default;
};

/// Parses a dotted-quad IPv4 address or an IPv6 address (a zone after '%' is ignored).
std::optional<ip_address> parse_ip(std::string_view s);

/// True for the hosts that never use a proxy: the name written exactly "localhost" and
/// every loopback address (127.0.0.0/8, ::1). `host` is as dialled: no brackets.
bool always_direct(std::string_view host);

/// A comma-separated list of hosts to reach directly. Each entry, trimmed and lower-cased:
///   "*"                      every host
///   "10.0.0.0/8", "fd00::/8" addresses in that network
///   "10.0.0.1", "[::1]:8080" that address, on any port or on the one given
///   "example.com[:port]"     that name and its subdomains
///   ".example.com[:port]"    its subdomains only; "*.example.com" is the same
/// Empty and unusable entries are ignored.
class bypass_list {
 public:
  bypass_list() = default;  // bypasses nothing
  static bypass_list parse(std::string_view list);

  /// Whether host:port is reached directly. `host` is as dialled (ASCII, no brackets);
  /// `port` is the port to be dialled, in decimal.
  bool matches(std::string_view host, std::string_view port) const;

 private:
  struct ip_entry {
    ip_address addr;
    std::string port;  // empty: any
  };
  struct network_entry {
    ip_address addr;
    unsigned prefix = 0;  // in bits of the 16-byte form
  };
  struct domain_entry {
    std::string suffix;  // with its leading '.'
    bool includes_self = false;
    std::string port;  // empty: any
  };

  bool all_ = false;
  std::vector<ip_entry> ips_;
  std::vector<network_entry> networks_;
  std::vector<domain_entry> domains_;
};

}  // namespace fanfetch::proxy

#pragma once
// Which name a TLS client announces (SNI) and checks the server's certificate against.

#include <string>
#include <string_view>

namespace fanfetch::tls {

struct server_identity {
  std::string sni;          // empty: send no server name (IP-address hosts)
  std::string verify_name;  // the DNS name or IP address the certificate must be valid for
  bool is_ip = false;
};

/// From the host as dialled (ASCII form, no brackets, an IPv6 zone kept): an IP address is
/// checked against the certificate's IP addresses (zone dropped) and not sent as SNI; a name
/// is sent and checked without its trailing dots. An empty verify_name means there is nothing
/// the certificate could be checked against, and the connection must not go ahead.
server_identity identify_server(std::string_view dial_host);

}  // namespace fanfetch::tls

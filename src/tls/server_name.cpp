#include "tls/server_name.hpp"

#include <asio/ip/address.hpp>

namespace fanfetch::tls {

server_identity identify_server(std::string_view dial_host) {
  server_identity id;
  std::string_view address = dial_host;
  // An IPv6 zone names a local interface; a certificate names the address without it.
  if (address.find(':') != std::string_view::npos) address = address.substr(0, address.find('%'));
  std::error_code ec;
  const auto parsed = asio::ip::make_address(std::string(address), ec);
  if (!ec) {
    id.is_ip = true;
    id.verify_name = parsed.to_string();
    return id;
  }
  std::string_view name = dial_host;
  while (name.ends_with('.')) name.remove_suffix(1);
  id.sni = name;
  id.verify_name = name;
  return id;
}

}  // namespace fanfetch::tls

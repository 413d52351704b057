#include "net/dial_error.hpp"

#include <cstring>

#include "text/quote.hpp"

namespace fanfetch::net {

std::string join_host_port(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = host;
  }
  out += ':';
  out += port;
  return out;
}

error connect_error(std::string_view address, std::error_code ec) {
  // The system's own wording for the errno (strerror), after the name of the failed call.
  return error("dial tcp " + std::string(address) + ": connect: " + std::strerror(ec.value()));
}

error connect_timeout(std::string_view address) {
  return error("dial tcp " + std::string(address) + ": i/o timeout");
}

error lookup_error(std::string_view host, std::string_view reason) {
  // The host may come from a server's Location header.
  return error("dial tcp: lookup " + escape_controls(host) + ": " + std::string(reason));
}

error lookup_timeout(std::string_view host) { return lookup_error(host, "i/o timeout"); }

error invalid_port(std::string_view port) {
  return error("dial tcp: address " + std::string(port) + ": invalid port");
}

}  // namespace fanfetch::net

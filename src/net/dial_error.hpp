#pragma once
// The texts of connection failures, built in one place:
//   dial tcp 127.0.0.1:1: connect: Connection refused
//   dial tcp: lookup no.such.example: no such host
//   dial tcp 10.0.0.1:80: i/o timeout

#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace fanfetch::net {

/// "ADDR:PORT" with IPv6 addresses in brackets.
std::string join_host_port(std::string_view host, std::string_view port);

error connect_error(std::string_view address, std::error_code ec);
error connect_timeout(std::string_view address);
error lookup_error(std::string_view host, std::string_view reason);
error lookup_timeout(std::string_view host);
error invalid_port(std::string_view port);

}  // namespace fanfetch::net

#pragma once
// The texts of connection failures, built in one place:
//   dial tcp 127.0.0.1:1: connect: Connection refused
//   dial tcp: lookup no.such.example: no such host
//   dial tcp 10.0.0.1:80: i/o timeout
//   read tcp 127.0.0.1:50000->127.0.0.1:8080: read: Connection reset by peer
// On Windows the calls are named connectex, wsarecv and wsasend, and the system's message is
// its English FormatMessage text.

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
/// A failed read or write on a TCP connection; `ends` is "LOCAL->REMOTE".
error read_error(std::string_view ends, std::error_code ec);
error write_error(std::string_view ends, std::error_code ec);

}  // namespace fanfetch::net

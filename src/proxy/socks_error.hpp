#pragma once
// The texts of SOCKS5 failures, built in one place. Each begins with the proxy's address,
// never its user name or password, and names the protocol spoken, "socks5", for a socks5h
// proxy too (the two differ only in who resolves names, and ours never does):
//   socks5 proxy 127.0.0.1:1080: connect to origin.test:80: connection refused
//   socks5 proxy 127.0.0.1:1080: username/password authentication failed
//   socks5 proxy 127.0.0.1:1080: unexpected EOF

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace fanfetch::proxy {

/// The meaning of a reply code of RFC 1928 ("connection refused", "host unreachable", ...),
/// or "unknown reply code 0xNN".
std::string socks_reply_text(unsigned code);

/// The proxy answered the CONNECT request with a failure code.
error socks_refused(std::string_view proxy, std::string_view target, unsigned code);

/// A read or write on the way failed (the stream's own text), or the proxy closed early.
error socks_io(std::string_view proxy, const error& cause);
error socks_eof(std::string_view proxy);
error socks_timeout(std::string_view proxy);

error socks_bad_version(std::string_view proxy, unsigned version);
error socks_no_acceptable_method(std::string_view proxy);
error socks_unexpected_method(std::string_view proxy, unsigned method);
error socks_auth_failed(std::string_view proxy);
error socks_bad_address_type(std::string_view proxy, unsigned type);

/// Requests that cannot be written: over-long names or credentials, a port out of range.
error socks_bad_credentials(std::string_view proxy);
error socks_bad_host_name(std::string_view proxy);
error socks_invalid_port(std::string_view proxy, std::string_view port);

}  // namespace fanfetch::proxy

#pragma once
// The client side of a SOCKS5 CONNECT (RFC 1928), with username/password authentication
// (RFC 1929) when the proxy URL carries user information, over a stream connected to the
// proxy. A host name goes to the proxy as a name, to be resolved there; IP literals go as
// addresses.

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "net/stream.hpp"
#include "url/url.hpp"

namespace fanfetch::proxy {

struct socks5_request {
  std::string proxy;        // the proxy's "host:port", for error texts
  std::string target_host;  // a name (ASCII) or an IP literal without brackets
  std::string target_port;  // decimal
  std::optional<userinfo> user;
  std::chrono::milliseconds timeout{30000};  // for the whole exchange
};

/// The bytes of the CONNECT request (VER CMD RSV ATYP DST.ADDR DST.PORT).
result<std::string> socks5_connect_message(const socks5_request& req);

/// Runs the handshake. On success the stream carries the connection to the target, and
/// nothing has been read past the proxy's reply.
asio::awaitable<result<void>> socks5_connect(net::stream& s, socks5_request req);

}  // namespace fanfetch::proxy

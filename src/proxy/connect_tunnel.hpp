#pragma once
// The CONNECT exchange that opens a tunnel through an HTTP proxy (RFC 9110, section 9.3.6),
// over a stream already connected to the proxy (TLS to the proxy, if any, already done).

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/stream.hpp"

namespace fanfetch::proxy {

/// "CONNECT authority HTTP/1.1", Host: authority, Proxy-Authorization when given, empty line.
std::string write_connect_request(std::string_view authority,
                                  std::string_view proxy_authorization);

struct tunnel_limits {
  std::chrono::milliseconds answer_timeout{60000};  // from the request to the end of the answer
  std::size_t max_head_bytes = 65536;
};

/// Asks the proxy for a tunnel to authority ("host:port") and reads its answer. Any status
/// other than 200 fails with the proxy's reason phrase as the text. On success nothing has
/// been read past the answer, so the stream now carries the tunnel; bytes that arrive
/// with the answer are an error, as the origin may not speak first on a tunnel used for TLS.
asio::awaitable<result<void>> connect_tunnel(net::stream& s, std::string authority,
                                             std::string proxy_authorization,
                                             tunnel_limits limits = {});

}  // namespace fanfetch::proxy

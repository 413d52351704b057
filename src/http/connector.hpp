#pragma once
// Opening a connection for a request, in one place: the dial (or the way through the route's
// proxy), then TLS to the origin for "https". What is spoken over the connection is decided
// by the caller from the protocol the origin chose.

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "http/request_facts.hpp"
#include "net/dial_settings.hpp"
#include "net/stream.hpp"
#include "tls/context.hpp"

namespace fanfetch::http {

struct tls_settings {
  std::chrono::milliseconds handshake_timeout{10000};  // after the TCP connection is up
  /// The application protocols offered by ALPN to origin servers, most preferred first. A
  /// proxy reached over TLS is offered "http/1.1" only: it is spoken to in HTTP/1.1.
  std::vector<std::string> alpn{"h2", "http/1.1"};
};

/// A stream opened to the origin or through the route's proxy, with TLS to the origin for
/// "https" URLs, and the protocol the origin chose by ALPN (empty: none).
struct opened_stream {
  std::unique_ptr<net::stream> stream;
  std::string alpn;
};

/// Asked by a dial before each of its costly steps (the TLS handshake): false once no request
/// waits for the connection any more, and the dial then stops there with dial_dropped().
/// Empty: always wanted.
using still_wanted = std::function<bool()>;

class connector {
 public:
  connector(net::dial_settings dial, tls_settings tls);

  asio::awaitable<result<opened_stream>> open(const request_facts& f, still_wanted wanted = {});

 private:
  asio::awaitable<result<opened_stream>> open_direct(const request_facts& f,
                                                     const still_wanted& wanted);
  asio::awaitable<result<opened_stream>> open_via_proxy(const request_facts& f,
                                                        const still_wanted& wanted);

  net::dial_settings dial_;
  tls_settings tls_settings_;
  tls::context tls_;        // for origins: one SSL_CTX for all, set up at the first https URL
  tls::context proxy_tls_;  // for "https" proxies, which are spoken to in HTTP/1.1
};

}  // namespace fanfetch::http

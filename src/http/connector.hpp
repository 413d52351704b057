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

/// What a dial asks of the requests it is made for, between its steps. A dial told no stops
/// there with dial_dropped(). Empty hooks: it always goes on.
struct dial_hooks {
  /// Once the connection is up, before the TLS handshake: whether to go on. `round_trip`: the
  /// system's estimate for the connection, or the time the dial took.
  std::function<bool(std::chrono::steady_clock::duration round_trip)> before_handshake;
  /// Before each later step of the handshake: whether any request still waits for it.
  std::function<bool()> still_wanted;
};

class connector {
 public:
  connector(net::dial_settings dial, tls_settings tls);

  asio::awaitable<result<opened_stream>> open(const request_facts& f, dial_hooks hooks = {});

 private:
  asio::awaitable<result<opened_stream>> open_direct(const request_facts& f,
                                                     const dial_hooks& hooks);
  asio::awaitable<result<opened_stream>> open_via_proxy(const request_facts& f,
                                                        const dial_hooks& hooks);

  net::dial_settings dial_;
  tls_settings tls_settings_;
  tls::context tls_;        // for origins: one SSL_CTX for all, set up at the first https URL
  tls::context proxy_tls_;  // for "https" proxies, which are spoken to in HTTP/1.1
};

}  // namespace fanfetch::http

#pragma once
// What OpenSSL sees during a handshake that its own errors do not tell: the first certificate
// verification failure, with the facts its text needs, and the protocol version the server
// chose (read from its ServerHello before OpenSSL judges it).

#include <openssl/types.h>

#include <optional>

#include "tls/tls_error.hpp"

namespace fanfetch::tls {

struct handshake_observations {
  std::optional<verify_failure> verify;
  int server_version = 0;
};

/// Has the handshake on ssl record into `seen`, which must outlive it, and verify the peer.
/// A verification failure stays a failure: nothing here can override it.
void observe_handshake(SSL* ssl, handshake_observations& seen);
/// Stops watching the messages once the handshake is over.
void stop_observing(SSL* ssl);

}  // namespace fanfetch::tls

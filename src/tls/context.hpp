#pragma once
// The TLS configuration shared by every connection of one client: one SSL_CTX, built on
// first use, holding the trusted roots, the protocol versions and the ALPN offer.
//
// Certificates are always verified. The trusted roots are the system's default ones, which
// the SSL_CERT_FILE and SSL_CERT_DIR environment variables replace; there is no switch to
// turn verification off.

#include <openssl/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace fanfetch::tls {

class context {
 public:
  /// `alpn`: the application protocols to offer, most preferred first (e.g. "h2",
  /// "http/1.1"); none offers no ALPN at all.
  explicit context(std::vector<std::string> alpn);
  ~context();
  context(const context&) = delete;
  context& operator=(const context&) = delete;

  /// The shared SSL_CTX, set up on the first call; safe from any thread. OpenSSL allows one
  /// SSL_CTX to be used by many connections on many threads once it is configured.
  result<SSL_CTX*> native();

 private:
  void set_up();

  std::vector<std::string> alpn_;
  std::once_flag once_;
  SSL_CTX* ctx_ = nullptr;
  error setup_error_;
};

}  // namespace fanfetch::tls

#include "tls/trust.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace fanfetch::tls {
namespace {

// OpenSSL decodes a certificate's extensions on first use and caches them in the X509
// object, checking a flag outside its lock. The trusted roots are shared by every
// handshake on every thread, so they are decoded here, while only one thread sees them.
// (Roots found later in an SSL_CERT_DIR directory are loaded and decoded on demand.)
void warm_up(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      X509_check_purpose(cert, -1, 0);
    }
  }
}

}  // namespace

std::optional<std::string> use_system_trust(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    return reason != nullptr ? reason : "unknown error";
  }
  warm_up(SSL_CTX_get_cert_store(ctx));
  return std::nullopt;
}

}  // namespace fanfetch::tls

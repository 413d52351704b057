#pragma once
// Whom the client trusts: the system's roots, checked the system's way.
//   Linux: OpenSSL's default verify paths (the distribution's CA bundle; SSL_CERT_FILE and
//          SSL_CERT_DIR replace it, which is how tests trust their own CA).
//   Windows: the certificate stores and chain engine of Windows (CertGetCertificateChain for
//          server authentication, now, without revocation checks); SSL_CERT_FILE is not read.
// Either way a failure reaches the handshake's verify callback with an X509_V_ERR_* code, so
// that its text is built by the same code (tls_error.cpp) on both platforms, and the host
// name is checked by OpenSSL against the same names.

#include <openssl/types.h>

#include <optional>
#include <string>

namespace fanfetch::tls {

/// Makes `ctx` verify servers against the system's trust. nullopt on success, else the
/// library's reason.
std::optional<std::string> use_system_trust(SSL_CTX* ctx);

}  // namespace fanfetch::tls

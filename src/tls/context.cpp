#include "tls/context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tls/tls_error.hpp"
#include "tls/trust.hpp"

namespace fanfetch::tls {
namespace {

std::string last_reason() {
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  return reason != nullptr ? reason : "unknown error";
}

}  // namespace

context::context(std::vector<std::string> alpn) : alpn_(std::move(alpn)) {}

context::~context() {
  SSL_CTX_free(ctx_);
}

result<SSL_CTX*> context::native() {
  std::call_once(once_, [this] { set_up(); });
  if (ctx_ == nullptr) return setup_error_;
  return ctx_;
}

void context::set_up() {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    setup_error_ = setup_failure(last_reason());
    return;
  }
  auto fail = [&](std::string reason) {
    setup_error_ = setup_failure(reason);
    SSL_CTX_free(ctx);
    ERR_clear_error();
  };

  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail(last_reason());
  }
  // A full handshake on every connection: no tickets, no session cache, and no
  // renegotiation later on.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // An idle connection gives its record buffers back: thousands may be open at once.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  // Verification: the peer's chain must lead to a trusted root, be valid now for serving
  // TLS, and name the host (set per connection). No revocation check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (auto why = use_system_trust(ctx)) return fail(*why);
  if (SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER) != 1) return fail(last_reason());

  if (!alpn_.empty()) {
    std::string wire;
    for (const auto& proto : alpn_) {
      if (proto.empty() || proto.size() > 255) return fail("invalid ALPN protocol name");
      wire += static_cast<char>(proto.size());
      wire += proto;
    }
    // Returns 0 on success, unlike most of the API.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return fail(last_reason());
    }
  }
  ctx_ = ctx;
}

}  // namespace fanfetch::tls

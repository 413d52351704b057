#include <windows.h>
#include <wincrypt.h>
// The SECURITY_FLAG_IGNORE_* checks that the SSL chain policy takes (macros only).
#include <wininet.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <vector>

#include "tls/trust.hpp"

namespace fanfetch::tls {
namespace {

// Chain statuses that only say revocation was not checked: we ask for no revocation check.
constexpr DWORD revocation_unchecked =
    CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

struct cert_context_free {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
struct chain_free {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { CertFreeCertificateChain(c); }
};
struct store_close {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
struct x509_free {
  void operator()(X509* x) const { X509_free(x); }
};

std::vector<unsigned char> der_of(X509* cert) {
  const int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::vector<unsigned char> der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

// What went wrong, in OpenSSL's codes, and the certificate it concerns (for the dates of an
// expired one). The order follows OpenSSL's own checks, so that a certificate with several
// faults reads the same on both platforms: the chain to a trusted root, then the usage, then
// the host name, then the dates.
struct verdict {
  int code = X509_V_OK;
  std::unique_ptr<X509, x509_free> cert;  // the one out of its dates, when not the leaf
  bool leaf = true;
};

verdict judge_chain(PCCERT_CHAIN_CONTEXT chain) {
  verdict v;
  const DWORD status = chain->TrustStatus.dwErrorStatus & ~revocation_unchecked;
  if (status == 0) return v;
  if (status == CERT_TRUST_IS_NOT_VALID_FOR_USAGE) {
    v.code = X509_V_ERR_INVALID_PURPOSE;
    return v;
  }
  if (status == CERT_TRUST_IS_NOT_TIME_VALID) {
    v.code = X509_V_ERR_CERT_HAS_EXPIRED;  // or not yet valid: decided from the dates below
    if (chain->cChain > 0) {
      const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
      for (DWORD i = 0; i < simple->cElement; ++i) {
        const CERT_CHAIN_ELEMENT* e = simple->rgpElement[i];
        if ((e->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID) == 0) continue;
        if (i > 0) {
          const unsigned char* p = e->pCertContext->pbCertEncoded;
          v.cert.reset(d2i_X509(nullptr, &p, static_cast<long>(e->pCertContext->cbCertEncoded)));
          v.leaf = v.cert == nullptr;
        }
        break;
      }
    }
    return v;
  }
  // Any other trust failure, or several at once: no sound chain to a trusted root.
  v.code = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  return v;
}

// The host name or address set on the handshake, checked by OpenSSL as on Linux: Windows'
// name check differs (and wine's mishandles addresses).
int check_name(X509_STORE_CTX* store, X509* leaf) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  const unsigned flags = X509_VERIFY_PARAM_get_hostflags(param);
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) {
    return X509_check_host(leaf, host, 0, flags, nullptr) == 1 ? X509_V_OK
                                                                : X509_V_ERR_HOSTNAME_MISMATCH;
  }
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    const bool ok = X509_check_ip_asc(leaf, ip, flags) == 1;
    OPENSSL_free(ip);
    return ok ? X509_V_OK : X509_V_ERR_IP_ADDRESS_MISMATCH;
  }
  return X509_V_OK;
}

// Tells the handshake's verify callback (which records what its text needs) as OpenSSL's
// own verification would, and fails the handshake.
int report(X509_STORE_CTX* store, int code, X509* cert) {
  X509_STORE_CTX_set_error(store, code);
  X509_STORE_CTX_set_current_cert(store, cert);
  if (auto cb = X509_STORE_CTX_get_verify_cb(store)) cb(0, store);
  return 0;
}

// Replaces OpenSSL's chain verification: the server's chain (leaf and what it sent beside)
// goes to Windows, which builds and judges it against its stores.
int verify_with_windows(X509_STORE_CTX* store, void*) {
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) return report(store, X509_V_ERR_UNSPECIFIED, nullptr);
  const auto leaf_der = der_of(leaf);
  std::unique_ptr<const CERT_CONTEXT, cert_context_free> leaf_ctx(CertCreateCertificateContext(
      X509_ASN_ENCODING, leaf_der.data(), static_cast<DWORD>(leaf_der.size())));
  std::unique_ptr<void, store_close> sent(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!leaf_ctx || !sent) return report(store, X509_V_ERR_UNSPECIFIED, leaf);
  if (STACK_OF(X509)* others = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(others); ++i) {
      const auto der = der_of(sk_X509_value(others, i));
      CertAddEncodedCertificateToStore(sent.get(), X509_ASN_ENCODING, der.data(),
                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                       nullptr);
    }
  }

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
  // The current user's engine (their stores and the machine's), now, no revocation check.
  if (!CertGetCertificateChain(nullptr, leaf_ctx.get(), nullptr, sent.get(), &para, 0, nullptr,
                               &raw_chain)) {
    return report(store, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, leaf);
  }
  std::unique_ptr<const CERT_CHAIN_CONTEXT, chain_free> chain(raw_chain);

  verdict v = judge_chain(chain.get());
  if (v.code == X509_V_OK) {
    // The chain engine builds; the policy judges what it built for serving TLS. The name is
    // ours to check (below).
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{};
    extra.cbSize = sizeof extra;
    extra.dwAuthType = AUTHTYPE_SERVER;
    extra.fdwChecks = SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_REVOCATION;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &extra;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
      v.code = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    } else if (status.dwError == static_cast<DWORD>(CERT_E_EXPIRED)) {
      v.code = X509_V_ERR_CERT_HAS_EXPIRED;
    } else if (status.dwError == static_cast<DWORD>(CERT_E_WRONG_USAGE)) {
      v.code = X509_V_ERR_INVALID_PURPOSE;
    } else if (status.dwError != 0) {
      v.code = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    }
  }
  const bool dates = v.code == X509_V_ERR_CERT_HAS_EXPIRED;
  if (v.code == X509_V_OK || dates) {
    // A certificate out of its dates is still checked for its name first, as OpenSSL does.
    if (const int name = check_name(store, leaf); name != X509_V_OK) {
      v = verdict{name, nullptr, true};
    }
  }
  if (v.code == X509_V_OK) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509* cert = v.cert ? v.cert.get() : leaf;
  if (v.code == X509_V_ERR_CERT_HAS_EXPIRED &&
      X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) {
    v.code = X509_V_ERR_CERT_NOT_YET_VALID;
  }
  return report(store, v.code, cert);
}

}  // namespace

std::optional<std::string> use_system_trust(SSL_CTX* ctx) {
  SSL_CTX_set_cert_verify_callback(ctx, verify_with_windows, nullptr);
  return std::nullopt;
}

}  // namespace fanfetch::tls

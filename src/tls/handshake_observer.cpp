/*
 * Hooks two OpenSSL callbacks into a connection and has them write to one shared observations
 * struct. The verify callback finds that struct through the SSL's app data and records the first
 * certificate failure. The message callback gets it as its argument and records the version field
 * of an incoming ServerHello. Both must be in place before the handshake starts, and the message
 * callback is taken off afterwards.
 */
#include "tls/handshake_observer.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace fanfetch::tls {
namespace {

// The broken-down time is UTC, so mktime, which assumes local time, would shift it. A missing or
// unreadable time gives nullopt.
std::optional<std::time_t> to_time(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
#ifdef _WIN32
  return _mkgmtime(&tm);
#else
  return timegm(&tm);
#endif
}

// Names come from the certificate: anything but printable ASCII is shown escaped.
std::string printable(const unsigned char* p, int len) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < len; ++i) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Collects DNS names and IP addresses in certificate order and skips other kinds. A certificate
// without the extension gives an empty list.
std::vector<std::string> alternative_names(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back(
          printable(ASN1_STRING_get0_data(n->d.dNSName), ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(n->d.iPAddress);
      const unsigned char* bytes = ASN1_STRING_get0_data(n->d.iPAddress);
      // The length check is what makes the fixed-size copy valid: 4 bytes for IPv4, 16 for IPv6,
      // and other lengths are left out.
      if (len == 4) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), bytes, b.size());
        out.push_back(asio::ip::address_v4(b).to_string());
      } else if (len == 16) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), bytes, b.size());
        out.push_back(asio::ip::address_v6(b).to_string());
      }
    }
  }
  // X509_get_ext_d2i returned a decoded copy that belongs to this function.
  GENERAL_NAMES_free(names);
  return out;
}

int on_verify(int preverify_ok, X509_STORE_CTX* store) noexcept {
  if (preverify_ok == 1) return 1;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* seen =
      ssl != nullptr ? static_cast<handshake_observations*>(SSL_get_app_data(ssl)) : nullptr;
  // Only the first failure is kept, so a later one cannot replace it.
  if (seen != nullptr && !seen->verify) {
    verify_failure f;
    f.code = X509_STORE_CTX_get_error(store);
    f.now = std::time(nullptr);
    f.library_text = X509_verify_cert_error_string(f.code);
    // The date comes from the certificate that failed, which may be an intermediate, while the
    // names below come from the server's own. Failures other than the two date errors leave bound
    // empty.
    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
      if (f.code == X509_V_ERR_CERT_HAS_EXPIRED) f.bound = to_time(X509_get0_notAfter(cert));
      if (f.code == X509_V_ERR_CERT_NOT_YET_VALID) f.bound = to_time(X509_get0_notBefore(cert));
    }
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) f.names = alternative_names(leaf);
    seen->verify = std::move(f);
  }
  return 0;  // a failure stays a failure: verification cannot be overridden
}

void on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                void* arg) noexcept {
  // Six bytes cover the message type (1), its length (3) and the version (2).
  if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len < 6) return;
  const auto* b = static_cast<const unsigned char*>(buf);
  if (b[0] != SSL3_MT_SERVER_HELLO) return;
  // Bytes 03 03 give 0x0303. A TLS 1.3 server also writes 0x0303 in this field and names its real
  // version in an extension.
  static_cast<handshake_observations*>(arg)->server_version = (b[4] << 8) | b[5];
}

}  // namespace

void observe_handshake(SSL* ssl, handshake_observations& seen) {
  SSL_set_app_data(ssl, &seen);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, on_verify);
  SSL_set_msg_callback(ssl, on_message);
  SSL_set_msg_callback_arg(ssl, &seen);
}

void stop_observing(SSL* ssl) {
  // The verify callback and the app data stay set on ssl.
  SSL_set_msg_callback(ssl, nullptr);
}

}  // namespace fanfetch::tls

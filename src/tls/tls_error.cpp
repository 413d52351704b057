/*
 * Turns the facts collected during a TLS handshake or read into the error texts the user sees,
 * without doing any I/O or calling into the TLS library. handshake_error is the chooser: it walks
 * the facts in a fixed order of priority and the first one that applies supplies the whole text.
 * Certificate failures go on to verify_error, which sorts the verification code into a family and
 * words each family its own way. The remaining builders are small and keep no state between calls,
 * so they can be called in any order.
 */
#include "tls/tls_error.hpp"

#include <openssl/x509_vfy.h>

#include <cstdio>
#include <utility>

#include "base/eof.hpp"
#include "text/quote.hpp"

namespace fanfetch::tls {
namespace {

constexpr std::string_view verify_prefix = "tls: failed to verify certificate: x509: ";

std::string utc_text(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  // A four-digit year gives 20 characters, as in 2026-12-16T01:02:03Z, plus the terminating NUL,
  // so 32 bytes leave room.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

enum class verify_family { unknown_authority, validity, key_usage, host, other };

// Maps an X509_V_ERR_* code to the family that decides its wording. A code not listed here lands
// in `other`, where verify_error falls back on the library's own text, so an unlisted code still
// yields a message.
verify_family family_of(int code) {
  switch (code) {
    // Every way of not reaching a trusted root through a sound chain.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_NO_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_SUBJECT_ISSUER_MISMATCH:
    case X509_V_ERR_AKID_SKID_MISMATCH:
    case X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LOOP:
      return verify_family::unknown_authority;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return verify_family::validity;
    // A missing certificate-signing usage concerns an issuer and counts as unknown authority
    // above; these two codes concern what the certificate may be used for.
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
      return verify_family::key_usage;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return verify_family::host;
    default:
      return verify_family::other;
  }
}

// Puts the separator before each name once the output has text: {"a.test", "b.test"} gives
// "a.test, b.test", and an empty list gives an empty string.
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The standard alert names, in words.
constexpr std::pair<int, std::string_view> alert_names[] = {
    {0, "close notify"},
    {10, "unexpected message"},
    {20, "bad record mac"},
    {21, "decryption failed"},
    {22, "record overflow"},
    {30, "decompression failure"},
    {40, "handshake failure"},
    {41, "no certificate"},
    {42, "bad certificate"},
    {43, "unsupported certificate"},
    {44, "certificate revoked"},
    {45, "certificate expired"},
    {46, "certificate unknown"},
    {47, "illegal parameter"},
    {48, "unknown certificate authority"},
    {49, "access denied"},
    {50, "decode error"},
    {51, "decrypt error"},
    {60, "export restriction"},
    {70, "protocol version not supported"},
    {71, "insufficient security"},
    {80, "internal error"},
    {86, "inappropriate fallback"},
    {90, "user canceled"},
    {100, "no renegotiation"},
    {109, "missing extension"},
    {110, "unsupported extension"},
    {111, "certificate unobtainable"},
    {112, "unrecognized name"},
    {113, "bad certificate status response"},
    {114, "bad certificate hash value"},
    {115, "unknown psk identity"},
    {116, "certificate required"},
    {120, "no application protocol"},
};

}  // namespace

// Only the two plain date codes get a sentence. The codes for an unreadable date field share the
// validity family but return an empty string here, even with a bound set.
std::string validity_detail(int code, std::time_t now, std::optional<std::time_t> bound) {
  if (!bound) return {};
  if (code == X509_V_ERR_CERT_NOT_YET_VALID) {
    return "current time " + utc_text(now) + " is before " + utc_text(*bound);
  }
  if (code == X509_V_ERR_CERT_HAS_EXPIRED) {
    return "current time " + utc_text(now) + " is after " + utc_text(*bound);
  }
  return {};
}

error verify_error(const verify_failure& f, std::string_view host) {
  std::string text(verify_prefix);
  switch (family_of(f.code)) {
    case verify_family::unknown_authority:
      text += "certificate signed by unknown authority";
      break;
    case verify_family::validity:
      text +=
          "certificate has expired or is not yet valid: " + validity_detail(f.code, f.now, f.bound);
      break;
    case verify_family::key_usage:
      text += "certificate specifies an incompatible key usage";
      break;
    case verify_family::host:
      // Only subject alternative names count, never the subject's common name.
      // Both the certificate's names and the host (from a Location header) are the server's.
      text += "certificate is valid for ";
      text += f.names.empty() ? std::string("no names") : escape_controls_cut(join(f.names));
      text += ", not ";
      text += escape_controls_cut(host);
      break;
    case verify_family::other:
      // Without library text the number is kept, so code 999 would read "verification error 999".
      text +=
          f.library_text.empty() ? "verification error " + std::to_string(f.code) : f.library_text;
      break;
  }
  return error(std::move(text));
}

// Scans the table in order; 40 gives "handshake failure", while 1 has no entry and gives
// "alert(1)".
std::string alert_name(int code) {
  for (const auto& [value, name] : alert_names) {
    if (value == code) return std::string(name);
  }
  return "alert(" + std::to_string(code) + ")";
}

error remote_alert(int code) {
  return error("remote error: tls: " + alert_name(code));
}

error unsupported_version(int version) {
  char hex[8];
  // The mask leaves at most four hex digits, which fit the buffer with their NUL. No zeros are
  // padded in, so 0x0302 prints as "302".
  std::snprintf(hex, sizeof hex, "%x", version & 0xffff);
  return error(std::string("tls: server selected unsupported protocol version ") + hex);
}

error handshake_timeout() { return error("http: TLS handshake timeout"); }

error http_response_to_https() { return error("http: server gave HTTP response to HTTPS client"); }

error not_tls_record() {
  return error("tls: server did not answer with a TLS record");
}

error setup_failure(std::string_view reason) {
  return error("tls: cannot set up the client: " + std::string(reason));
}

error library_failure(std::string_view reason) {
  return error("tls: " + std::string(reason.empty() ? "handshake failed" : reason));
}

// The order of the checks matters, since one failed handshake can set several facts at once. A
// rejected certificate, for example, is reported ahead of an alert or a closed connection, and the
// library's reason is used only when nothing more specific is known.
error handshake_error(const handshake_facts& f) {
  // A plain HTTP server answers the ClientHello with its own error page.
  if (std::string_view(f.first_bytes).starts_with("HTTP/")) return http_response_to_https();
  if (f.verify) return verify_error(*f.verify, f.verified_host);
  if (f.alert) return remote_alert(*f.alert);
  // Zero means no ServerHello was seen. TLS 1.3 also puts 0x0303 in this legacy field, so both 1.2
  // and 1.3 pass.
  if (f.server_version != 0 && f.server_version < 0x0303)
    return unsupported_version(f.server_version);
  // With no bytes received there is no record type to judge, and the I/O error or end of stream
  // below explains the failure. A reply starting with "SSH-" has type 83 and stops here.
  if (!f.first_bytes.empty()) {
    const auto type = static_cast<unsigned char>(f.first_bytes[0]);
    // 21: alert, 22: handshake; anything else cannot open a TLS conversation.
    if (type != 21 && type != 22) return not_tls_record();
  }
  if (f.io) return *f.io;
  if (f.eof) return eof();
  return library_failure(f.library_reason);
}

}  // namespace fanfetch::tls

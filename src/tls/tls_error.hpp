#pragma once
// The texts of TLS and certificate failures, built in one place from plain facts gathered
// during a handshake or a read (no OpenSSL types here, so the wording can be tested alone):
//   tls: failed to verify certificate: x509: certificate signed by unknown authority
//   tls: failed to verify certificate: x509: certificate is valid for a.test, b.test, not c.test
//   remote error: tls: handshake failure
//   tls: server selected unsupported protocol version 302

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace fanfetch::tls {

/// What certificate verification reported first, with what is needed to explain it.
struct verify_failure {
  int code = 0;                      // X509_V_ERR_*
  std::vector<std::string> names;    // the leaf's DNS and IP subject alternative names, in order
  std::time_t now = 0;               // the time the chain was checked at
  std::optional<std::time_t> bound;  // notAfter (expired) or notBefore (not yet valid)
  std::string library_text;          // the library's own words for codes without a text of ours
};

/// `host` is the name or address that was checked against the certificate.
error verify_error(const verify_failure& f, std::string_view host);

/// "current time 2026-12-16T01:02:03Z is after 2025-01-01T00:00:00Z" (or "is before" for a
/// certificate not yet valid); empty when the bound is unknown.
std::string validity_detail(int code, std::time_t now, std::optional<std::time_t> bound);

/// The standard name of a TLS alert in lower-case words ("handshake failure"), or
/// "alert(N)" for a code without one.
std::string alert_name(int code);

/// A fatal alert the server sent.
error remote_alert(int code);

/// A protocol version other than TLS 1.2 or 1.3 chosen by the server (wire value, e.g. 0x0302).
error unsupported_version(int version);

/// The handshake did not end within its time limit.
error handshake_timeout();

/// The server answered the handshake with an HTTP/1.x response: it speaks plain HTTP there.
error http_response_to_https();

/// The server's first bytes are not a TLS record.
error not_tls_record();

/// The shared TLS configuration could not be set up.
error setup_failure(std::string_view reason);

/// Any other failure the TLS library reported, in its own words ("wrong version number").
error library_failure(std::string_view reason);

/// Facts about a failed handshake, in the order they decide the text.
struct handshake_facts {
  std::string first_bytes;               // up to the first 5 bytes the server sent
  std::optional<verify_failure> verify;  // certificate verification failed
  std::string verified_host;             // the name or address checked
  std::optional<int> alert;              // fatal alert received
  int server_version = 0;                // legacy_version of the ServerHello, 0 before one
  bool eof = false;                      // the server closed the connection
  std::optional<error> io;               // a failed read or write on the socket, worded
  std::string library_reason;            // the library's reason for the failure, if any
};

error handshake_error(const handshake_facts& f);

}  // namespace fanfetch::tls

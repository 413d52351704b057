#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <optional>

#include "http/transport.hpp"
#include "tls/server_name.hpp"
#include "tls/tls_error.hpp"
#include "url/host.hpp"

// The tables below name only the facts that matter for each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fanfetch::tls {
namespace {

// --- which name is announced and checked ---------------------------------------------

struct identity_case {
  const char* url;
  const char* sni;
  const char* verify_name;
  bool is_ip;
};

class server_identity_from_url : public ::testing::TestWithParam<identity_case> {};

TEST_P(server_identity_from_url, names_sni_and_certificate_check) {
  const auto& c = GetParam();
  const auto id = identify_server(dial_host(url::parse(c.url).value()));
  EXPECT_EQ(id.sni, c.sni) << c.url;
  EXPECT_EQ(id.verify_name, c.verify_name) << c.url;
  EXPECT_EQ(id.is_ip, c.is_ip) << c.url;
}

INSTANTIATE_TEST_SUITE_P(
    table, server_identity_from_url,
    ::testing::Values(identity_case{"https://Example.COM:8443/", "Example.COM", "Example.COM",
                                    false},
                      identity_case{"https://example.com./", "example.com", "example.com", false},
                      identity_case{"https://example.com../", "example.com", "example.com", false},
                      identity_case{"https://b\xc3\xbc"
                                    "cher.example/",
                                    "xn--bcher-kva.example", "xn--bcher-kva.example", false},
                      identity_case{"https://127.0.0.1/", "", "127.0.0.1", true},
                      identity_case{"https://[::1]:8443/", "", "::1", true},
                      identity_case{"https://[fe80::1%25eth0]/", "", "fe80::1", true},
                      identity_case{"https://[::ffff:127.0.0.1]/", "", "::ffff:127.0.0.1", true},
                      // Nothing left to check the certificate against: the handshake refuses.
                      identity_case{"https://./", "", "", false}));

// --- which text a failure gets ---------------------------------------------------------

constexpr std::time_t t2026 = 1797382923;  // 2026-12-16T01:02:03Z
constexpr std::time_t t2025 = 1735689600;  // 2025-01-01T00:00:00Z

verify_failure failure(int code) {
  verify_failure f;
  f.code = code;
  f.now = t2026;
  return f;
}

TEST(tls_error, certificate_failures) {
  const std::string prefix = "tls: failed to verify certificate: x509: ";
  auto expired = failure(X509_V_ERR_CERT_HAS_EXPIRED);
  expired.bound = t2025;
  auto early = failure(X509_V_ERR_CERT_NOT_YET_VALID);
  early.bound = t2026 + 86400;
  auto wrong_host = failure(X509_V_ERR_HOSTNAME_MISMATCH);
  wrong_host.names = {"a.test", "*.b.test", "10.0.0.1"};
  auto odd = failure(X509_V_ERR_EE_KEY_TOO_SMALL);
  odd.library_text = "EE certificate key too weak";

  const std::pair<verify_failure, std::string> cases[] = {
      {failure(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT), "certificate signed by unknown authority"},
      {failure(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
       "certificate signed by unknown authority"},
      {failure(X509_V_ERR_CERT_CHAIN_TOO_LONG), "certificate signed by unknown authority"},
      {expired,
       "certificate has expired or is not yet valid: current time 2026-12-16T01:02:03Z is after "
       "2025-01-01T00:00:00Z"},
      {early,
       "certificate has expired or is not yet valid: current time 2026-12-16T01:02:03Z is before "
       "2026-12-17T01:02:03Z"},
      {failure(X509_V_ERR_CERT_HAS_EXPIRED), "certificate has expired or is not yet valid: "},
      {failure(X509_V_ERR_INVALID_PURPOSE), "certificate specifies an incompatible key usage"},
      {wrong_host, "certificate is valid for a.test, *.b.test, 10.0.0.1, not c.test"},
      {failure(X509_V_ERR_HOSTNAME_MISMATCH), "certificate is valid for no names, not c.test"},
      {odd, "EE certificate key too weak"},
  };
  for (const auto& [f, want] : cases) {
    EXPECT_EQ(verify_error(f, "c.test").text, prefix + want) << "code " << f.code;
  }

  // The names come from the server's certificate, the host perhaps from its Location header:
  // control characters in either are escaped.
  auto hostile = failure(X509_V_ERR_HOSTNAME_MISMATCH);
  hostile.names = {"a.test\x1b[2J", "b\rc"};
  EXPECT_EQ(verify_error(hostile, "\xc2\x9b" "31m.test").text,
            prefix + R"(certificate is valid for a.test\x1b[2J, b\rc, not \u009b31m.test)");
}

// The header of a record of the given type, as the server's first bytes.
std::string record(char type) {
  return std::string{type, '\x03', '\x03', '\x00', '\x7a'};
}

TEST(tls_error, handshake_failure_reason_is_the_most_telling_fact) {
  const error reset("read tcp 127.0.0.1:1->127.0.0.1:2: read: Connection reset by peer");
  struct hs_case {
    handshake_facts facts;
    std::string want;
  };
  const hs_case cases[] = {
      // A plain HTTP server answers, then closes.
      {{.first_bytes = "HTTP/", .eof = true}, "http: server gave HTTP response to HTTPS client"},
      // Refusing the certificate makes us send an alert; the server's reply does not count.
      {{.first_bytes = record(22), .verify = failure(X509_V_ERR_CERT_UNTRUSTED), .alert = 40},
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {{.first_bytes = record(21), .alert = 70, .eof = true},
       "remote error: tls: protocol version not supported"},
      {{.first_bytes = record(22), .server_version = 0x0301},
       "tls: server selected unsupported protocol version 301"},
      {{.first_bytes = "SSH-2", .eof = true}, "tls: server did not answer with a TLS record"},
      {{.first_bytes = record(22), .eof = true, .io = reset}, reset.text},
      {{.eof = true}, "EOF"},
      {{.library_reason = "wrong version number"}, "tls: wrong version number"},
      {{.alert = 255}, "remote error: tls: alert(255)"},
  };
  for (const auto& c : cases) EXPECT_EQ(handshake_error(c.facts).text, c.want);
}

// --- the transport's handshake limit ----------------------------------------------------

struct silent_server_case {
  std::vector<std::string> alpn;
  std::string want;
  std::string offer;  // the ALPN list as it must appear in the ClientHello; empty: no hello
};

class transport_over_silent_server : public ::testing::TestWithParam<silent_server_case> {};

// A server that accepts the connection, reads the ClientHello and then says nothing.
TEST_P(transport_over_silent_server, fails_in_time) {
  using namespace std::chrono_literals;
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(ioc);
  std::array<char, 4096> hello{};
  std::size_t hello_len = 0;
  acceptor.async_accept(peer, [&](std::error_code ec) {
    if (ec) return;
    peer.async_read_some(asio::buffer(hello),
                         [&](std::error_code, std::size_t n) { hello_len = n; });
  });

  http::transport_settings settings;
  settings.tls.handshake_timeout = 300ms;
  settings.tls.alpn = GetParam().alpn;
  http::transport transport(ioc.get_executor(), settings);
  const auto u =
      url::parse("https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
  std::optional<result<http::response>> got;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { got = co_await transport.round_trip(u.value(), ""); },
      asio::detached);
  const auto start = std::chrono::steady_clock::now();
  ioc.run();
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->err().text, GetParam().want);
  EXPECT_LT(took, 5s);
  const std::string_view sent(hello.data(), hello_len);
  if (GetParam().offer.empty()) {
    EXPECT_EQ(hello_len, 0u);
  } else {
    EXPECT_NE(sent.find(GetParam().offer), std::string_view::npos) << "offered in order";
  }
  peer.close();
  acceptor.close();
}

INSTANTIATE_TEST_SUITE_P(
    cases, transport_over_silent_server,
    ::testing::Values(
        silent_server_case{
            {"http/1.1"}, "http: TLS handshake timeout", std::string("\x00\x09\x08http/1.1", 11)},
        silent_server_case{{"h2", "http/1.1"},
                           "http: TLS handshake timeout",
                           std::string("\x00\x0c\x02h2\x08http/1.1", 14)},
        silent_server_case{
            {"http/1.1", ""}, "tls: cannot set up the client: invalid ALPN protocol name", ""}));

}  // namespace
}  // namespace fanfetch::tls

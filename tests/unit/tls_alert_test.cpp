// A server that refuses us after the handshake sends a fatal alert and closes; the first
// thing the client does next is either to read the answer or to write the request, depending
// on when the alert comes. Both must give the alert's words. Here the server has sent its
// alert and reset the connection before the client does either, so each path runs for certain:
// a write fails with the reset while the alert lies unread, a read meets the alert itself.
// (Windows drops what was not yet read when a reset comes, the alert included: POSIX only.)

#ifndef _WIN32

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "tls/tls_stream.hpp"

namespace fanfetch::tls {
namespace {

struct key_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct cert_free {
  void operator()(X509* c) const { X509_free(c); }
};
struct ctx_free {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, key_free>;
using cert_ptr = std::unique_ptr<X509, cert_free>;
using ctx_ptr = std::unique_ptr<SSL_CTX, ctx_free>;

// A self-signed certificate for "localhost", valid for an hour either side of now.
cert_ptr self_signed(EVP_PKEY* key) {
  cert_ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

// Blocks until the socket has seen the peer's reset (or 5 s have passed).
bool await_reset(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLERR | POLLHUP))) return true;
  }
  return false;
}

struct after_alert_case {
  const char* name;
  bool write;  // the client writes next; otherwise it reads
};

class tls_after_the_servers_alert : public ::testing::TestWithParam<after_alert_case> {};

TEST_P(tls_after_the_servers_alert, reads_as_the_alert) {
  key_ptr key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  const cert_ptr cert = self_signed(key.get());

  // TLS 1.3, so that the client's handshake is over once its Finished is out; the server then
  // refuses it for want of a client certificate.
  ctx_ptr server_ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_min_proto_version(server_ctx.get(), TLS1_3_VERSION);
  SSL_CTX_use_certificate(server_ctx.get(), cert.get());
  SSL_CTX_use_PrivateKey(server_ctx.get(), key.get());
  SSL_CTX_set_verify(server_ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  ctx_ptr client_ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(client_ctx.get(), TLS1_3_VERSION);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx.get()), cert.get());

  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket peer = acceptor.accept();
  const int client_fd = client.native_handle();

  bool refused = false;
  std::thread server([&] {
    SSL* ssl = SSL_new(server_ctx.get());
    SSL_set_fd(ssl, peer.native_handle());
    refused = SSL_accept(ssl) != 1;  // the alert goes out as it fails
    SSL_free(ssl);
    // Closed with a reset, as a server that drops the client's request unread does.
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();
  });

  tls_stream stream(std::move(client), SSL_new(client_ctx.get()));
  auto shaken =
      asio::co_spawn(ioc, stream.handshake({"localhost", "localhost", false}), asio::use_future);
  ioc.run();
  ioc.restart();
  ASSERT_TRUE(shaken.get().ok());
  server.join();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(await_reset(client_fd));

  std::error_code ec;
  error err;
  if (GetParam().write) {
    constexpr std::string_view request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    auto f = asio::co_spawn(ioc, stream.write_all(asio::buffer(request)), asio::use_future);
    ioc.run();
    ec = std::get<0>(f.get());
    ASSERT_TRUE(ec);
    err = stream.write_error(ec);
  } else {
    std::array<char, 64> buf;
    auto f = asio::co_spawn(ioc, stream.read_some(asio::buffer(buf)), asio::use_future);
    ioc.run();
    ec = std::get<0>(f.get());
    ASSERT_TRUE(ec);
    err = stream.read_error(ec);
  }
  EXPECT_EQ(err.text, "remote error: tls: certificate required");
}

INSTANTIATE_TEST_SUITE_P(table, tls_after_the_servers_alert,
                         ::testing::Values(after_alert_case{"write", true},
                                           after_alert_case{"read", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fanfetch::tls

#endif  // _WIN32

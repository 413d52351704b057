#pragma once
// A TLS connection as a net::stream, over a TCP socket or over another stream.
//
// OpenSSL reads and writes through a BIO of ours (tls/wire_bio); a carrier (tls/carrier)
// takes the records over the socket or the inner stream and waits when OpenSSL would block.
// OpenSSL's record buffers are given back whenever they are empty (SSL_MODE_RELEASE_BUFFERS),
// so an idle connection holds almost nothing.
//
// Like every net::stream it is used by one task at a time, or by an HTTP/2 connection's
// reader and writer on one strand; it may move between threads in between (through the idle
// pool, whose mutex orders the accesses). OpenSSL's error queue is per thread, so it is
// cleared before each call and read before any await.

#include <openssl/types.h>

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "net/stream.hpp"
#include "tls/carrier.hpp"
#include "tls/handshake_observer.hpp"
#include "tls/server_name.hpp"
#include "tls/tls_error.hpp"
#include "tls/wire_bio.hpp"

namespace fanfetch::tls {

class tls_stream final : public net::stream {
 public:
  /// Takes over a connected socket and a fresh SSL object (owned from here on).
  tls_stream(asio::ip::tcp::socket socket, SSL* ssl);
  /// Takes over a connected stream (TLS runs inside it) and a fresh SSL object.
  tls_stream(std::unique_ptr<net::stream> inner, SSL* ssl);
  ~tls_stream() override;
  tls_stream(const tls_stream&) = delete;
  tls_stream& operator=(const tls_stream&) = delete;

  /// Runs the client handshake with `id` as SNI and certificate name, to its end: no time
  /// limit of its own (the caller races it against one). `proceed`, when given, is asked
  /// before each step after the first: once it says no, the handshake stops there and fails
  /// (with a text nobody is shown), sparing the work of the steps left.
  asio::awaitable<result<void>> handshake(server_identity id, std::function<bool()> proceed = {});

  /// The application protocol the server selected by ALPN; empty when it selected none.
  const std::string& alpn() const { return alpn_; }

  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) override;
  asio::awaitable<std::tuple<std::error_code, std::size_t>> write_all(
      asio::const_buffer buf) override;
  asio::awaitable<net::wait_result> wait_readable() override;
  void close() override;
  /// Decrypted bytes not yet read, or records not yet decrypted (the bulk read-ahead, the
  /// bytes taken from an inner stream, and what that stream itself holds).
  bool holds_unread() const override;
  /// Over a socket, records that arrived are read without waiting, and TLS housekeeping alone
  /// (a session ticket, a key update) leaves the stream quiet; data, the server's close or an
  /// alert does not.
  bool quiet() override;
  std::optional<std::chrono::microseconds> link_round_trip() override {
    return carrier_->link_round_trip();
  }
  /// From the ClientHello to the server's first answer.
  std::optional<std::chrono::steady_clock::duration> round_trip() const override {
    return round_trip_;
  }
  error read_error(std::error_code ec) const override;
  error write_error(std::error_code ec) const override;

 private:
  struct step {
    int ret = 0;               // the OpenSSL call's own return value
    int code = 0;              // SSL_get_error when ret <= 0
    std::error_code wait_ec;   // the carrier's wait or flush failed (cancelled, closed)
    bool in_flush = false;     // wait_ec: our records did not go out to the inner stream
    std::optional<int> alert;  // a fatal alert the server sent
    std::string reason;        // OpenSSL's reason for a failure
  };
  template <class Call>
  asio::awaitable<step> drive(Call call);
  void attach_bio();
  // Moves this thread's OpenSSL errors into s: the reason, and a fatal alert received.
  static void take_errors(step& s);
  // A fatal alert from the server already received but not yet read, without waiting.
  std::optional<int> alert_waiting();
  // Records why a read or write failed and returns the code to report, now and after.
  std::error_code fail(const step& s, bool reading);
  // Ends a handshake that did not succeed; the stream reports `err` from then on.
  error refuse(error err);
  void note_data_read(std::size_t n);

  wire wire_;  // before carrier_, which holds it
  std::unique_ptr<carrier> carrier_;
  SSL* ssl_;
  handshake_observations observed_;
  std::string alpn_;
  bool established_ = false;
  std::optional<std::chrono::steady_clock::duration> round_trip_;
  bool closed_ = false;
  std::uint64_t data_read_ = 0;          // decrypted bytes handed out so far
  std::error_code failed_;               // set once a read or write failed for good
  std::optional<error> protocol_error_;  // the text for failures that are no system error
};

}  // namespace fanfetch::tls

#pragma once
// A TLS connection as a net::stream, over a TCP socket or over another stream.
//
// Over a socket, OpenSSL reads and writes it itself through a small BIO of ours
// (non-blocking recv/send); when it needs to wait, the stream waits for the socket with
// Asio. So a connection holds no buffers of its own: only OpenSSL's record buffers, which
// are given back whenever they are empty (SSL_MODE_RELEASE_BUFFERS), and, once it carries a
// bulk transfer, a read-ahead buffer given back whenever it runs empty. The BIO also remembers
// the first bytes the server sent and the system error of a failed recv or send, which the
// error texts need.
//
// Over another stream (TLS to an origin inside a tunnel through a proxy that is itself
// reached over TLS), the BIO reads from and writes to buffers of the stream's own, which
// are filled from and flushed to the inner stream between OpenSSL's calls.
//
// Like every net::stream it is used by one task at a time, or by an HTTP/2 connection's
// reader and writer on one strand; it may move between threads in between (through the idle
// pool, whose mutex orders the accesses). OpenSSL's error queue is per thread, so it is
// cleared before each call and read before any await.

#include <openssl/types.h>

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "net/signal.hpp"
#include "net/stream.hpp"
#include "tls/server_name.hpp"
#include "tls/tls_error.hpp"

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
  /// limit of its own (the caller races it against one).
  asio::awaitable<result<void>> handshake(server_identity id);

  /// The application protocol the server selected by ALPN; empty when it selected none.
  const std::string& alpn() const { return alpn_; }

  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) override;
  asio::awaitable<std::tuple<std::error_code, std::size_t>> write_all(
      asio::const_buffer buf) override;
  asio::awaitable<std::error_code> wait_readable() override;
  void close() override;
  error read_error(std::error_code ec) const override;
  error write_error(std::error_code ec) const override;

  // Reached from OpenSSL's callbacks and the BIO (see tls_stream.cpp).
  struct wire {
    asio::ip::tcp::socket::native_handle_type fd = -1;  // over a socket
    // Over a socket that carries a bulk transfer: one recv fills `ahead`, and OpenSSL's
    // reads of each record's header and body are served from it (0: recv directly).
    std::size_t ahead_size = 0;
    std::unique_ptr<char[]> ahead;
    std::size_t ahead_begin = 0;
    std::size_t ahead_end = 0;
    // Over another stream: bytes read from it that OpenSSL has not taken yet, and records
    // OpenSSL has written that are not yet written to it.
    bool buffered = false;
    std::vector<unsigned char> in;
    std::size_t in_taken = 0;
    std::vector<unsigned char> out;
    unsigned char first[5]{};
    std::size_t first_len = 0;
    bool eof = false;
    int recv_errno = 0;
    int send_errno = 0;
  };
  struct observed {
    std::optional<verify_failure> verify;
    int server_version = 0;
  };
  wire& wire_state() { return wire_; }
  observed& observations() { return observed_; }

 private:
  struct step {
    int ret = 0;               // the OpenSSL call's own return value
    int code = 0;              // SSL_get_error when ret <= 0
    std::error_code wait_ec;   // waiting for the socket failed (cancelled, closed)
    bool in_flush = false;     // wait_ec: our records did not go out to the inner stream
    std::optional<int> alert;  // a fatal alert the server sent
    std::string reason;        // OpenSSL's reason for a failure
  };
  template <class Call>
  asio::awaitable<step> drive(Call call);
  // Over another stream: writes what OpenSSL has written; reads more for it.
  asio::awaitable<std::error_code> flush_to_inner();
  asio::awaitable<std::error_code> fill_from_inner();
  asio::awaitable<std::error_code> read_from_inner();
  void attach_bio();
  // Moves this thread's OpenSSL errors into s: the reason, and a fatal alert received.
  static void take_errors(step& s);
  // A fatal alert from the server already received but not yet read, without waiting.
  std::optional<int> alert_waiting();
  // Records why a read or write failed and returns the code to report, now and after.
  std::error_code fail(const step& s, bool reading);
  // Ends a handshake that did not succeed; the stream reports `err` from then on.
  error refuse(error err);
  std::string ends() const;
  void note_data_read(std::size_t n);

  std::optional<asio::ip::tcp::socket> socket_;  // over a socket
  std::unique_ptr<net::stream> inner_;           // over another stream
  struct inner_io {
    bool reading = false;
    bool writing = false;
    std::optional<net::signal> read_done;  // wakes the task waiting for a read to end
  } inner_io_;
  asio::ip::tcp::endpoint local_, remote_;
  SSL* ssl_;
  wire wire_;
  observed observed_;
  std::string alpn_;
  bool established_ = false;
  bool closed_ = false;
  std::uint64_t data_read_ = 0;          // decrypted bytes handed out so far
  std::error_code failed_;               // set once a read or write failed for good
  std::optional<error> protocol_error_;  // the text for failures that are no system error
};

}  // namespace fanfetch::tls

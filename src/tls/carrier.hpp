#pragma once
// Where a tls_stream's records travel: a TCP socket, which the wire BIO reads and writes
// itself, or another stream (TLS to an origin inside a tunnel through a proxy that is itself
// reached over TLS), to and from which the carrier moves the BIO's buffers. The stream asks
// its carrier to wait, to flush, to close and to word a failure, never which kind it is.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <system_error>

#include "base/error.hpp"
#include "net/stream.hpp"
#include "tls/wire_bio.hpp"

namespace fanfetch::tls {

class carrier {
 public:
  virtual ~carrier() = default;

  /// Sends the records OpenSSL has left in the wire's out buffer (over a socket the BIO has
  /// sent them already).
  virtual asio::awaitable<std::error_code> flush() = 0;
  /// Waits until OpenSSL may try again: bytes to read, or room to write when want_write.
  virtual asio::awaitable<std::error_code> wait(bool want_write) = 0;
  /// Whether a close_notify could go out at once, without waiting.
  virtual bool can_send_close_notify() const = 0;
  /// Whether the stream carried over has bytes of its own not yet read (a socket keeps none:
  /// the wire's read-ahead is the tls_stream's).
  virtual bool holds_unread() const = 0;
  /// Whether nothing has arrived below that OpenSSL has not read, told without waiting (see
  /// net::stream::quiet).
  virtual bool quiet() = 0;
  /// The round trip of the connection below (see net::stream::link_round_trip).
  virtual std::optional<std::chrono::microseconds> link_round_trip() = 0;
  virtual void close() = 0;
  virtual error read_error(std::error_code ec) const = 0;
  virtual error write_error(std::error_code ec) const = 0;
};

/// Over a connected socket, made non-blocking and handed to the BIO through w.
std::unique_ptr<carrier> carry_over_socket(asio::ip::tcp::socket socket, wire& w);
/// Over another stream; the BIO works on w's buffers.
std::unique_ptr<carrier> carry_over_stream(std::unique_ptr<net::stream> inner, wire& w);

}  // namespace fanfetch::tls

#pragma once
// A connected byte stream, as the protocols above see it: TCP, TLS over TCP, or TLS inside a
// proxy's tunnel.

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>
#include <tuple>

#include "base/error.hpp"

namespace fanfetch::net {

// A stream that has carried this many bytes reads the socket this much at a time and hands
// out the rest from memory (a long body otherwise costs a system call per small read).
inline constexpr std::uint64_t bulk_after = 1 << 20;
inline constexpr std::size_t bulk_read_size = 256 << 10;

class stream;

/// Made only by a stream's wait for readable bytes, so that a reader that takes a wait's
/// outcome is known to follow one (http1 reads a head only after the wait for its answer).
class wait_proof {
  friend class stream;
  wait_proof() = default;
};

/// How a wait for readable bytes ended (no error once bytes can be read), with its proof. A
/// tuple, as an Asio wait yields it, so that a plain socket can hand back its wait without a
/// coroutine of its own.
using wait_result = std::tuple<std::error_code, wait_proof>;

class stream {
 public:
  virtual ~stream() = default;

  /// Reads at least one byte, or fails (asio::error::eof at a clean end).
  virtual asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) = 0;
  /// Writes all of buf.
  virtual asio::awaitable<std::tuple<std::error_code, std::size_t>> write_all(
      asio::const_buffer buf) = 0;
  /// Completes when bytes can be read without waiting, so that no buffer need be held while
  /// a connection waits for its answer.
  virtual asio::awaitable<wait_result> wait_readable() = 0;
  virtual void close() = 0;
  /// Whether bytes the peer sent have been taken off the connection but not yet handed to a
  /// reader. After an answer's end they belong to no request: the connection is out of step.
  virtual bool holds_unread() const = 0;
  /// Whether nothing has come from the peer that no reader has taken: no bytes, no end, no
  /// error. Told without waiting, so that it can be asked just before a request goes out on a
  /// connection that sat idle: one that is not quiet carries an answer no request asked for,
  /// or its end, and must not be reused.
  virtual bool quiet() = 0;

  /// The round trip to the peer, when opening the stream timed one (a TLS handshake's first
  /// exchange): what a receiver sizes its first windows by.
  virtual std::optional<std::chrono::steady_clock::duration> round_trip() const {
    return std::nullopt;
  }
  /// The system's estimate of the round trip of the TCP connection below (to the proxy,
  /// through a tunnel), from its own packets; none where it keeps none.
  virtual std::optional<std::chrono::microseconds> link_round_trip() { return std::nullopt; }

  /// The text of a failed read or write, naming both ends ("read tcp A->B: read: ...").
  virtual error read_error(std::error_code ec) const = 0;
  virtual error write_error(std::error_code ec) const = 0;

 protected:
  /// For a stream's own wait_readable.
  static wait_proof proof() { return {}; }
  static wait_result waited(std::error_code ec) { return {ec, proof()}; }
};

}  // namespace fanfetch::net

#pragma once
// A response body, whichever protocol carries it, as a stream of bytes that the reader pulls through its own buffer.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <span>

#include "base/error.hpp"

namespace fanfetch::message {

struct read_result {
  std::size_t n = 0;          // bytes placed in the buffer
  bool end = false;           // the body has ended (no more bytes)
  std::optional<error> err;   // the body failed; bytes placed before it are in n
};

class body {
 public:
  virtual ~body() = default;
  /// Reads the next bytes into buf. Either n > 0, or end, or err (possibly with n > 0).
  virtual asio::awaitable<read_result> read(std::span<char> buf) = 0;
  /// Releases the body: a body read to its end gives its connection back for reuse, any
  /// other body closes its connection. Safe to call more than once.
  virtual void close() = 0;
};

/// A body with no bytes (1xx, 204, 304, Content-Length: 0).
class empty_body final : public body {
 public:
  asio::awaitable<read_result> read(std::span<char>) override { co_return read_result{0, true, {}}; }
  void close() override {}
};

}  // namespace fanfetch::message

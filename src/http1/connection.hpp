#pragma once
// One HTTP/1.1 connection: a byte stream plus the bytes read ahead of the current message.
// The read-ahead buffer exists only while a head is being read or its left-over bytes are
// still unread, so an idle or waiting connection holds no buffer.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http1/head_parser.hpp"
#include "net/stream.hpp"

namespace fanfetch::http1 {

class connection {
 public:
  connection(std::unique_ptr<net::stream> stream, std::string pool_key);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  /// Sends the request's text, which the send owns and lets go of once written, so that
  /// nothing of it is kept while the answer is awaited (thousands may wait at once).
  asio::awaitable<result<void>> send(std::string request);

  /// Completes when the server has sent something, or the wait failed. It is the stream's
  /// own wait, not a coroutine of the connection, so that a request waiting for its answer
  /// holds neither a frame here nor a buffer (thousands may wait at once).
  asio::awaitable<net::wait_result> wait_for_answer() { return stream_->wait_readable(); }

  /// Reads the head of the answer whose arrival `waited` (what wait_for_answer yielded, and
  /// only a wait can make) announced, skipping up to five interim (1xx) responses.
  asio::awaitable<result<response_head>> receive_head(net::wait_result waited,
                                                      std::size_t max_head_bytes);

  // A failure of these steps before any byte of the answer has the kind eof_before_response
  // or io_before_response, so that the caller may retry on another connection.

  /// Bytes read past the head, not yet handed to the body.
  std::span<char> buffered() { return {buf_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n);
  /// Whether bytes the server sent are on hand unread, here or in the stream below.
  bool holds_unread() const { return end_ > begin_ || stream_->holds_unread(); }

  net::stream& stream() { return *stream_; }
  const std::string& pool_key() const { return pool_key_; }

  /// Set once the connection has carried a response, so a later failure can be retried.
  bool reused = false;
  std::chrono::steady_clock::time_point idle_since{};
  /// Which of the pool's event loops the connection's socket belongs to: it serves requests of
  /// that loop only.
  std::size_t loop = 0;
  /// How long the last request waited, once written, for the first byte of its answer: the
  /// server's time and a round trip, for a pool that paces new connections by it.
  std::chrono::steady_clock::duration answer_wait{};
  /// Set by a pool that lends the connection out and counts what it has lent: called once,
  /// with true and the last answer_wait when the pool takes the connection back, or with false
  /// when the connection ends unreturned (from the destructor, so never while that pool's own
  /// lock is held: the pool clears it before it keeps the connection).
  std::function<void(bool taken_back, std::chrono::steady_clock::duration answer_wait)> on_return;

 private:
  // Reads and parses one head; the buffer must be there (receive_head takes it once the socket
  // is readable), and is released once what was read past the head has been consumed.
  asio::awaitable<result<response_head>> read_head(std::size_t max_head_bytes, bool& got_bytes);
  // A failed read or wait: on a connection that carried a response before, before any byte
  // of the answer, the server may have closed it as idle.
  error read_failure(std::error_code ec, bool got_bytes) const;
  void take_buffer();  // once bytes can be read: a buffer for them
  void release_buffer();
  // A read or write that failed before any byte of the answer. On a connection that carried
  // a response before, the server may have closed it as idle: the kind lets it be retried.
  error before_answer(error e) const;

  std::unique_ptr<net::stream> stream_;
  std::string pool_key_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace fanfetch::http1

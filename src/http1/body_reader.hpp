#pragma once
// The body of an HTTP/1.1 response, framed by Content-Length, by chunked transfer coding, or
// by the end of the connection. Bytes go straight from the socket into the reader's buffer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "message/body.hpp"
#include "http1/chunked_decoder.hpp"
#include "http1/connection.hpp"

namespace fanfetch::http1 {

enum class framing { length, chunked, until_close };

/// Receives the connection back once its body has been read to the end and it may carry
/// another request.
using connection_return = std::function<void(std::unique_ptr<connection>)>;

/// The body of the response whose head was just read from conn, framed as the head says: none
/// for 1xx, 204 and 304; chunked; by Content-Length; else until the connection ends (which then
/// carries nothing more). A connection whose server will close it, or that switched protocols
/// (101), is never given back. Fails, closing the connection, when the length is unusable.
result<std::unique_ptr<message::body>> response_body(std::unique_ptr<connection> conn,
                                                     const response_head& head,
                                                     connection_return give_back);

class body_reader final : public message::body {
 public:
  body_reader(std::unique_ptr<connection> conn, framing f, std::int64_t length, bool reusable,
              connection_return give_back);
  ~body_reader() override;

  asio::awaitable<message::read_result> read(std::span<char> buf) override;
  void close() override;

 private:
  // Fills buf from the bytes read ahead of the head, else from the stream.
  asio::awaitable<std::tuple<std::error_code, std::size_t>> fill(std::span<char> buf);

  std::unique_ptr<connection> conn_;
  framing framing_;
  std::int64_t remaining_;  // framing::length only
  std::optional<chunked_decoder> chunked_;
  bool reusable_;
  bool ended_ = false;
  connection_return give_back_;
};

}  // namespace fanfetch::http1

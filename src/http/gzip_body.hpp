#pragma once
// A body decoded from gzip on the fly: the client asked for gzip itself, so a response
// labelled with that single coding is handed to the task decoded.

#include <memory>

#include "codec/gzip_reader.hpp"
#include "message/body.hpp"
#include "http1/head_parser.hpp"

namespace fanfetch::http {

/// Whether the response carries exactly the one coding "gzip" (any letter case).
bool is_gzip_encoded(const message::response_head& head);

class gzip_body final : public message::body {
 public:
  explicit gzip_body(std::unique_ptr<message::body> inner);

  asio::awaitable<message::read_result> read(std::span<char> buf) override;
  void close() override;

 private:
  std::unique_ptr<message::body> inner_;
  codec::gzip_reader reader_;
  // Compressed bytes waiting to be decoded; allocated on the first read, freed at close.
  std::unique_ptr<char[]> in_;
  std::size_t in_begin_ = 0, in_end_ = 0;
  bool inner_ended_ = false;
  bool ended_ = false;
  std::optional<error> transport_error_;  // the compressed stream broke off
  std::optional<error> pending_error_;    // reported by every read from now on
};

}  // namespace fanfetch::http

#pragma once
// An in-memory net::stream for the fuzz targets that drive a coroutine over a stream: it
// serves the peer's bytes from the fuzz input, in pieces of a chosen size, and swallows what
// is written. Bytes become readable only when the target hands them over (give()), so that a
// target can hold the peer's answer back until the client has asked; reads wait until then.
// Everything runs on one single-threaded io_context, so a run is deterministic.

#include <algorithm>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <string>
#include <string_view>

#include "net/stream.hpp"

namespace fanfetch::fuzz {

class memory_stream final : public net::stream {
 public:
  explicit memory_stream(asio::io_context& ctx, std::size_t piece = 1 << 20)
      : wake_(ctx, asio::steady_timer::time_point::max()),
        piece_(std::max<std::size_t>(piece, 1)) {}

  /// Makes bytes readable, after those given before.
  void give(std::string_view bytes) {
    readable_.append(bytes);
    wake_.cancel();
  }
  /// After the bytes given, reads end with EOF.
  void end() {
    ended_ = true;
    wake_.cancel();
  }

  std::size_t bytes_read() const { return read_; }
  std::size_t bytes_written() const { return written_; }
  std::size_t bytes_unread() const { return readable_.size() - at_; }
  bool closed() const { return closed_; }

  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) override {
    auto [ec] = co_await wait_readable();
    if (ec) co_return std::tuple{ec, std::size_t{0}};
    const std::size_t n = std::min({piece_, buf.size(), readable_.size() - at_});
    std::memcpy(buf.data(), readable_.data() + at_, n);
    at_ += n;
    read_ += n;
    co_return std::tuple{std::error_code{}, n};
  }

  asio::awaitable<std::tuple<std::error_code, std::size_t>> write_all(
      asio::const_buffer buf) override {
    if (closed_) co_return std::tuple{make_error_code(asio::error::broken_pipe), std::size_t{0}};
    written_ += buf.size();
    co_return std::tuple{std::error_code{}, buf.size()};
  }

  asio::awaitable<std::tuple<std::error_code>> wait_readable() override {
    for (;;) {
      if (closed_) co_return make_error_code(asio::error::operation_aborted);
      if (at_ < readable_.size()) co_return std::error_code{};
      if (ended_) co_return make_error_code(asio::error::eof);
      co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  void close() override {
    closed_ = true;
    wake_.cancel();
  }
  // What was given stands for bytes still on the wire: nothing is read ahead of a reader.
  bool holds_unread() const override { return false; }

  error read_error(std::error_code ec) const override { return error("read: " + ec.message()); }
  error write_error(std::error_code ec) const override { return error("write: " + ec.message()); }

 private:
  asio::steady_timer wake_;  // never expires: cancelled to wake the waiting reader
  std::size_t piece_;
  std::string readable_;
  std::size_t at_ = 0;
  std::size_t read_ = 0, written_ = 0;
  bool ended_ = false, closed_ = false;
};

}  // namespace fanfetch::fuzz

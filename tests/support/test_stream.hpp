#pragma once
// The one stand-in net::stream of the unit tests and the fuzz targets. It runs over one of two
// peers:
//   - another stream (a loopback socket, an in-process server's connection): reads, writes,
//     waits and their error texts are the inner stream's own;
//   - memory: reads serve the bytes a test hands over with give(), in pieces of a chosen size,
//     and wait until there are some; writes are counted and dropped. Bytes become readable only
//     when given, so that a test can hold the peer's answer back until the client has asked.
//     On a single-threaded io_context a run is deterministic, as the fuzz targets need.
// Over either, a test can make reads or writes fail with an errno from the moment it chooses
// (for the paths only a connection that breaks then runs), hold writes back until it lets them
// go (for what happens while a writer waits for the wire), have the stream report a round trip
// (as a TLS handshake that timed one does), and see whether the stream was closed, through its
// controls, which the test keeps while a connection or a pool owns the stream.

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "net/stream.hpp"

namespace fanfetch::testing {

/// What a test sets and sees of a test_stream that something else owns. Safe to touch from the
/// test's thread while the stream is used on an event loop's.
struct stream_controls {
  std::atomic<int> fail_reads{0};   // the errno every read fails with from now on; 0: none
  std::atomic<int> fail_writes{0};  // the same for writes
  std::atomic<bool> hold_writes{false};  // writes wait while it is set
  std::atomic<bool> closed{false};  // close() was called
};

class test_stream final : public net::stream {
 public:
  /// Over `inner`: everything passes through to it until a failure is set.
  explicit test_stream(std::unique_ptr<net::stream> inner) : inner_(std::move(inner)) {}

  /// Over memory, on ex: reads take at most `piece` bytes of what was given.
  explicit test_stream(const asio::any_io_executor& ex, std::size_t piece = 1 << 20)
      : wake_(std::in_place, ex, asio::steady_timer::time_point::max()),
        piece_(std::max<std::size_t>(piece, 1)) {}

  std::shared_ptr<stream_controls> controls() const { return controls_; }

  /// round_trip() reports rtt from now on (otherwise: the inner stream's, or none).
  test_stream& with_round_trip(std::chrono::steady_clock::duration rtt) {
    round_trip_ = rtt;
    return *this;
  }

  // Over memory only.
  /// Makes bytes readable, after those given before.
  void give(std::string_view bytes) {
    readable_.append(bytes);
    wake_->cancel();
  }
  /// After the bytes given, reads end with EOF.
  void end() {
    ended_ = true;
    wake_->cancel();
  }
  std::size_t bytes_read() const { return read_; }
  std::size_t bytes_written() const { return written_; }
  std::size_t bytes_unread() const { return readable_.size() - at_; }

  bool closed() const { return controls_->closed; }

  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) override {
    if (const int e = controls_->fail_reads) co_return failed(e);
    if (inner_) co_return co_await inner_->read_some(buf);
    auto [ec, ready] = co_await wait_readable();
    if (ec) co_return std::tuple{ec, std::size_t{0}};
    const std::size_t n = std::min({piece_, buf.size(), readable_.size() - at_});
    std::memcpy(buf.data(), readable_.data() + at_, n);
    at_ += n;
    read_ += n;
    co_return std::tuple{std::error_code{}, n};
  }

  asio::awaitable<std::tuple<std::error_code, std::size_t>> write_all(
      asio::const_buffer buf) override {
    while (controls_->hold_writes) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (const int e = controls_->fail_writes) co_return failed(e);
    if (inner_) co_return co_await inner_->write_all(buf);
    if (closed()) co_return std::tuple{make_error_code(asio::error::broken_pipe), std::size_t{0}};
    written_ += buf.size();
    co_return std::tuple{std::error_code{}, buf.size()};
  }

  asio::awaitable<net::wait_result> wait_readable() override {
    if (controls_->fail_reads != 0) co_return waited({});  // the read reports it
    if (inner_) co_return co_await inner_->wait_readable();
    for (;;) {
      if (closed()) co_return waited(make_error_code(asio::error::operation_aborted));
      if (at_ < readable_.size()) co_return waited({});
      if (ended_) co_return waited(make_error_code(asio::error::eof));
      co_await wake_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

  void close() override {
    controls_->closed = true;
    if (inner_) {
      inner_->close();
    } else {
      wake_->cancel();
    }
  }

  // What was given stands for bytes still on the wire: nothing is read ahead of a reader.
  bool holds_unread() const override { return inner_ && inner_->holds_unread(); }
  bool quiet() override {
    if (closed() || controls_->fail_reads != 0) return false;
    if (inner_) return inner_->quiet();
    return at_ == readable_.size() && !ended_;
  }

  std::optional<std::chrono::steady_clock::duration> round_trip() const override {
    if (round_trip_) return round_trip_;
    return inner_ ? inner_->round_trip() : std::nullopt;
  }

  error read_error(std::error_code ec) const override {
    return inner_ ? inner_->read_error(ec) : error("read: " + ec.message());
  }
  error write_error(std::error_code ec) const override {
    return inner_ ? inner_->write_error(ec) : error("write: " + ec.message());
  }

 private:
  static std::tuple<std::error_code, std::size_t> failed(int e) {
    return {std::error_code(e, std::system_category()), 0};
  }

  std::shared_ptr<stream_controls> controls_ = std::make_shared<stream_controls>();
  std::optional<std::chrono::steady_clock::duration> round_trip_;

  std::unique_ptr<net::stream> inner_;  // null: over memory

  // Over memory.
  std::optional<asio::steady_timer> wake_;  // never expires: cancelled to wake the reader
  std::size_t piece_ = 0;
  std::string readable_;
  std::size_t at_ = 0;
  std::size_t read_ = 0, written_ = 0;
  bool ended_ = false;
};

}  // namespace fanfetch::testing

// TLS records inside another stream: the BIO reads from and writes to the wire's buffers,
// and the carrier fills and flushes them with the inner stream's reads and writes.
//
// An HTTP/2 connection reads and writes at the same time, from two tasks on one strand: one
// task at a time writes to the inner stream and one reads from it. A task that finds the
// other one writing leaves its records to it; one that finds it reading waits for that.

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <optional>
#include <tuple>
#include <vector>

#include "net/signal.hpp"
#include "tls/carrier.hpp"

namespace fanfetch::tls {
namespace {

class stream_carrier final : public carrier {
 public:
  stream_carrier(std::unique_ptr<net::stream> inner, wire& w) : inner_(std::move(inner)), wire_(w) {
    wire_.buffered = true;
  }

  asio::awaitable<std::error_code> flush() override {
    if (writing_) co_return std::error_code{};
    writing_ = true;
    std::error_code ec;
    while (!ec && !wire_.out.empty()) {
      // Taken out of the BIO's buffer, which may grow while this write waits.
      std::vector<unsigned char> sending;
      sending.swap(wire_.out);
      std::tie(ec, std::ignore) = co_await inner_->write_all(asio::buffer(sending));
    }
    writing_ = false;
    co_return ec;
  }

  // The buffered BIO takes every write, so OpenSSL only ever waits to read.
  asio::awaitable<std::error_code> wait(bool) override {
    if (reading_) {
      if (!read_done_) read_done_.emplace(co_await asio::this_coro::executor);
      // The wake-up may be left over from an earlier read: the caller tries OpenSSL again
      // either way, and comes back here if it still wants bytes.
      co_return co_await read_done_->wait();
    }
    reading_ = true;
    std::error_code ec = co_await read();
    reading_ = false;
    if (read_done_) read_done_->notify();
    co_return ec;
  }

  // It could not be sent without waiting for the inner stream.
  bool can_send_close_notify() const override { return false; }
  bool holds_unread() const override { return inner_->holds_unread(); }
  // Records that came in below are not looked into: whatever they hold, a connection that
  // is asked this has been idle, and the records may be an answer no request asked for.
  bool quiet() override { return !reading_ && !wire_.eof && inner_->quiet(); }
  std::optional<std::chrono::microseconds> link_round_trip() override {
    return inner_->link_round_trip();
  }

  void close() override { inner_->close(); }

  // A failure of the inner stream is told in its own words (they name the TCP connection's
  // ends).
  error read_error(std::error_code ec) const override { return inner_->read_error(ec); }
  error write_error(std::error_code ec) const override { return inner_->write_error(ec); }

 private:
  asio::awaitable<std::error_code> read() {
    // No buffer is held while the inner stream waits for the server.
    auto [waited, proof] = co_await inner_->wait_readable();
    if (waited) co_return waited;
    constexpr std::size_t chunk = 16384 + 512;  // a full TLS record and its overhead
    std::vector<unsigned char> fresh(chunk);
    auto [ec, n] = co_await inner_->read_some(asio::buffer(fresh));
    fresh.resize(n);
    if (wire_.in.empty()) {
      wire_.in.swap(fresh);
      wire_.in_taken = 0;
    } else {
      wire_.in.insert(wire_.in.end(), fresh.begin(), fresh.end());
    }
    if (ec == asio::error::eof) {
      wire_.eof = true;  // OpenSSL sees the end through the BIO
      co_return std::error_code{};
    }
    co_return ec;
  }

  std::unique_ptr<net::stream> inner_;
  wire& wire_;
  bool reading_ = false;
  bool writing_ = false;
  std::optional<net::signal> read_done_;  // wakes the task waiting for a read to end
};

}  // namespace

std::unique_ptr<carrier> carry_over_stream(std::unique_ptr<net::stream> inner, wire& w) {
  return std::make_unique<stream_carrier>(std::move(inner), w);
}

}  // namespace fanfetch::tls

#pragma once
// A net::stream over another one whose reads or writes fail with a chosen errno once it is
// set (0: they pass through), for the paths that only a connection breaking at a given moment
// runs. The texts of the failures are the inner stream's own.

#include <atomic>
#include <memory>
#include <system_error>
#include <tuple>

#include "net/stream.hpp"

namespace fanfetch::testing {

struct failures {
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
};

class failing_stream final : public net::stream {
 public:
  failing_stream(std::unique_ptr<net::stream> inner, std::shared_ptr<failures> fail)
      : inner_(std::move(inner)), fail_(std::move(fail)) {}

  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) override {
    if (const int e = fail_->reads.load()) co_return failed(e);
    co_return co_await inner_->read_some(buf);
  }
  asio::awaitable<std::tuple<std::error_code, std::size_t>> write_all(
      asio::const_buffer buf) override {
    if (const int e = fail_->writes.load()) co_return failed(e);
    co_return co_await inner_->write_all(buf);
  }
  asio::awaitable<std::tuple<std::error_code>> wait_readable() override {
    if (fail_->reads.load() != 0) co_return std::error_code{};  // the read reports it
    co_return co_await inner_->wait_readable();
  }
  void close() override { inner_->close(); }
  bool holds_unread() const override { return inner_->holds_unread(); }
  error read_error(std::error_code ec) const override { return inner_->read_error(ec); }
  error write_error(std::error_code ec) const override { return inner_->write_error(ec); }

 private:
  static std::tuple<std::error_code, std::size_t> failed(int e) {
    return {std::error_code(e, std::system_category()), 0};
  }
  std::unique_ptr<net::stream> inner_;
  std::shared_ptr<failures> fail_;
};

}  // namespace fanfetch::testing

#include "net/tcp_stream.hpp"

#include <algorithm>
#include <asio/experimental/append.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/dial_error.hpp"
#include "platform/socket_io.hpp"

namespace fanfetch::net {

namespace {
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  return join_host_port(ep.address().to_string(), std::to_string(ep.port()));
}

// A wait for readability that is over at once: bytes are already on hand.
asio::awaitable<wait_result> ready_now(wait_result ready) {
  co_return ready;
}
}  // namespace

tcp_stream::tcp_stream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  std::error_code ignored;
  remote_ = socket_.remote_endpoint(ignored);
}

// A read goes straight into the caller's buffer (a task's 8 KiB, a head buffer), which is all
// a small answer needs. A long body read that way costs a system call and a trip through the
// event loop per 8 KiB, so once a connection has carried a megabyte it reads up to 256 KiB at
// a time and hands out the rest from memory.
asio::awaitable<std::tuple<std::error_code, std::size_t>> tcp_stream::read_some(
    asio::mutable_buffer buf) {
  using out = std::tuple<std::error_code, std::size_t>;
  if (ahead_begin_ < ahead_end_) co_return out{std::error_code{}, take_ahead(buf)};
  if (data_read_ >= bulk_after && buf.size() < bulk_read_size) co_return co_await read_ahead(buf);
  auto [ec, n] = co_await socket_.async_read_some(buf, use_tuple);
  data_read_ += n;
  co_return out{ec, n};
}

// The buffer is taken only for a read that finds bytes waiting: a connection that waits for
// more holds none.
asio::awaitable<std::tuple<std::error_code, std::size_t>> tcp_stream::read_ahead(
    asio::mutable_buffer buf) {
  using out = std::tuple<std::error_code, std::size_t>;
  std::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  for (;;) {
    if (!ahead_) ahead_ = std::make_unique_for_overwrite<char[]>(bulk_read_size);
    const std::size_t n = socket_.read_some(asio::buffer(ahead_.get(), bulk_read_size), ec);
    if (!ec) {
      ahead_begin_ = 0;
      ahead_end_ = n;
      co_return out{std::error_code{}, take_ahead(buf)};
    }
    ahead_.reset();
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return out{ec, 0};
    std::tie(ec) = co_await socket_.async_wait(asio::socket_base::wait_read, use_tuple);
    if (ec) co_return out{ec, 0};
  }
}

std::size_t tcp_stream::take_ahead(asio::mutable_buffer buf) {
  const std::size_t n = std::min(buf.size(), ahead_end_ - ahead_begin_);
  std::memcpy(buf.data(), ahead_.get() + ahead_begin_, n);
  ahead_begin_ += n;
  if (ahead_begin_ == ahead_end_) {
    ahead_.reset();
    ahead_begin_ = ahead_end_ = 0;
  }
  data_read_ += n;
  return n;
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> tcp_stream::write_all(
    asio::const_buffer buf) {
  co_return co_await asio::async_write(socket_, buf, use_tuple);
}

// Not a coroutine: the waiting connection keeps only the wait's own frame.
asio::awaitable<wait_result> tcp_stream::wait_readable() {
  if (ahead_begin_ < ahead_end_) return ready_now(waited({}));
  return socket_.async_wait(asio::socket_base::wait_read,
                            asio::experimental::append(use_tuple, proof()));
}

std::optional<std::chrono::microseconds> tcp_stream::link_round_trip() {
  if (!socket_.is_open()) return std::nullopt;
  return platform::socket_round_trip(socket_.native_handle());
}

bool tcp_stream::quiet() {
  return !holds_unread() && socket_.is_open() && platform::socket_quiet(socket_.native_handle());
}

void tcp_stream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

std::string tcp_stream::ends() const {
  std::error_code ignored;
  return endpoint_text(socket_.local_endpoint(ignored)) + "->" + endpoint_text(remote_);
}

error tcp_stream::read_error(std::error_code ec) const {
  return net::read_error(ends(), ec);
}

error tcp_stream::write_error(std::error_code ec) const {
  return net::write_error(ends(), ec);
}

}  // namespace fanfetch::net

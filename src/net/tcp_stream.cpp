#include "net/tcp_stream.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>

#include "net/dial_error.hpp"

namespace fanfetch::net {

namespace {
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  return join_host_port(ep.address().to_string(), std::to_string(ep.port()));
}
}  // namespace

tcp_stream::tcp_stream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  std::error_code ignored;
  remote_ = socket_.remote_endpoint(ignored);
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> tcp_stream::read_some(
    asio::mutable_buffer buf) {
  co_return co_await socket_.async_read_some(buf, use_tuple);
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> tcp_stream::write_all(
    asio::const_buffer buf) {
  co_return co_await asio::async_write(socket_, buf, use_tuple);
}

asio::awaitable<std::error_code> tcp_stream::wait_readable() {
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, use_tuple);
  co_return ec;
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
  return error("read tcp " + ends() + ": read: " + std::strerror(ec.value()));
}

error tcp_stream::write_error(std::error_code ec) const {
  return error("write tcp " + ends() + ": write: " + std::strerror(ec.value()));
}

}  // namespace fanfetch::net

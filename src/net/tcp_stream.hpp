#pragma once
// A plain TCP connection as a net::stream.

#include <asio/ip/tcp.hpp>

#include "net/stream.hpp"

namespace fanfetch::net {

class tcp_stream final : public stream {
 public:
  explicit tcp_stream(asio::ip::tcp::socket socket);

  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) override;
  asio::awaitable<std::tuple<std::error_code, std::size_t>> write_all(
      asio::const_buffer buf) override;
  asio::awaitable<std::error_code> wait_readable() override;
  void close() override;
  error read_error(std::error_code ec) const override;
  error write_error(std::error_code ec) const override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  std::string ends() const;
  asio::ip::tcp::socket socket_;
  // The peer is kept from the start: after a reset the socket can no longer tell it. The local
  // end survives a reset, so ends() asks for it only when an error text needs it, which saves
  // a system call on every connection that ends well.
  asio::ip::tcp::endpoint remote_;
};

}  // namespace fanfetch::net

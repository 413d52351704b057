#pragma once
// A plain TCP connection as a net::stream.

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "net/stream.hpp"

namespace fanfetch::net {

class tcp_stream final : public stream {
 public:
  explicit tcp_stream(asio::ip::tcp::socket socket);

  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some(
      asio::mutable_buffer buf) override;
  asio::awaitable<std::tuple<std::error_code, std::size_t>> write_all(
      asio::const_buffer buf) override;
  asio::awaitable<wait_result> wait_readable() override;
  void close() override;
  bool holds_unread() const override { return ahead_begin_ < ahead_end_; }
  bool quiet() override;
  std::optional<std::chrono::microseconds> link_round_trip() override;
  error read_error(std::error_code ec) const override;
  error write_error(std::error_code ec) const override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  std::string ends() const;
  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_ahead(asio::mutable_buffer buf);
  std::size_t take_ahead(asio::mutable_buffer buf);

  asio::ip::tcp::socket socket_;
  // Once the connection has carried a bulk transfer, one recv reads what the kernel holds
  // into `ahead_` and reads are served from it; the buffer exists only while it holds bytes.
  std::uint64_t data_read_ = 0;
  std::unique_ptr<char[]> ahead_;
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_end_ = 0;
  // The peer is kept from the start: after a reset the socket can no longer tell it. The local
  // end survives a reset, so ends() asks for it only when an error text needs it, which saves
  // a system call on every connection that ends well.
  asio::ip::tcp::endpoint remote_;
};

}  // namespace fanfetch::net

// TLS records on a TCP socket: the BIO calls recv and send itself, so the carrier only waits
// for the socket when OpenSSL would block, and words failures with the connection's ends.

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "net/dial_error.hpp"
#include "tls/carrier.hpp"

namespace fanfetch::tls {
namespace {

// Owns the socket and lends its descriptor to the BIO through the shared wire: the constructor
// puts it there, close() withdraws it. In between, tls_stream's drive() calls OpenSSL and comes
// here to wait.
class socket_carrier final : public carrier {
 public:
  socket_carrier(asio::ip::tcp::socket socket, wire& w) : socket_(std::move(socket)), wire_(w) {
    // Both ends are read while connected, since a closed socket can no longer tell them and errors
    // are worded later.
    std::error_code ignored;
    local_ = socket_.local_endpoint(ignored);
    remote_ = socket_.remote_endpoint(ignored);
    // Lets the BIO's recv and send return at once instead of holding up the thread.
    socket_.non_blocking(true, ignored);
    wire_.fd = socket_.native_handle();
  }

  asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }

  // Moves no bytes: success means only that the OpenSSL call is worth repeating.
  asio::awaitable<std::error_code> wait(bool want_write) override {
    auto [ec] = co_await socket_.async_wait(
        want_write ? asio::socket_base::wait_write : asio::socket_base::wait_read,
        asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  bool can_send_close_notify() const override { return true; }
  // Bytes read ahead lie in the wire, where tls_stream looks itself.
  bool holds_unread() const override { return false; }
  bool quiet() override { return socket_.is_open() && platform::socket_quiet(wire_.fd); }
  std::optional<std::chrono::microseconds> link_round_trip() override {
    if (!socket_.is_open()) return std::nullopt;
    return platform::socket_round_trip(wire_.fd);
  }

  void close() override {
    std::error_code ignored;
    socket_.close(ignored);
    // The system may give the old number to another connection, so it must not stay in the wire.
    wire_.fd = platform::socket_handle(-1);
  }

  error read_error(std::error_code ec) const override { return net::read_error(ends(), ec); }
  error write_error(std::error_code ec) const override { return net::write_error(ends(), ec); }

 private:
  std::string ends() const {
    auto text = [](const asio::ip::tcp::endpoint& ep) {
      return net::join_host_port(ep.address().to_string(), std::to_string(ep.port()));
    };
    return text(local_) + "->" + text(remote_);
  }

  asio::ip::tcp::socket socket_;
  // Not owned: must outlive the carrier.
  wire& wire_;
  asio::ip::tcp::endpoint local_, remote_;
};

}  // namespace

std::unique_ptr<carrier> carry_over_socket(asio::ip::tcp::socket socket, wire& w) {
  return std::make_unique<socket_carrier>(std::move(socket), w);
}

}  // namespace fanfetch::tls

#pragma once
// A connected pair of TCP sockets on 127.0.0.1, for tests of code that speaks over a
// net::stream: the test plays the peer on `server` (bytes can be sent before the code
// under test runs: they wait in the socket) and runs the code on the client end.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "net/tcp_stream.hpp"

namespace fanfetch::testing {

class loopback_pair {
 public:
  loopback_pair() {
    asio::ip::tcp::acceptor acceptor(ctx_, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(ctx_);
    client.connect(acceptor.local_endpoint());
    server_ = acceptor.accept();
    client_ = std::make_unique<net::tcp_stream>(std::move(client));
  }

  net::tcp_stream& client() { return *client_; }

  void server_sends(std::string_view bytes) { asio::write(server_, asio::buffer(bytes)); }
  void server_closes() { server_.shutdown(asio::ip::tcp::socket::shutdown_send); }

  /// What the client has written so far (everything already sent on loopback).
  std::string server_received() {
    std::string out(server_.available(), '\0');
    if (!out.empty()) asio::read(server_, asio::buffer(out));
    return out;
  }

  /// Runs a coroutine on the pair's context to completion and returns its value.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(ctx_, std::move(a), asio::use_future);
    ctx_.run();
    ctx_.restart();
    return f.get();
  }

 private:
  asio::io_context ctx_;
  asio::ip::tcp::socket server_{ctx_};
  std::unique_ptr<net::tcp_stream> client_;
};

}  // namespace fanfetch::testing

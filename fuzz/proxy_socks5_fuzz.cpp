// libFuzzer target for the SOCKS5 handshake, reading the proxy's side from the fuzz input.
// The first byte chooses whether the client offers a user name and the piece size the proxy's
// bytes arrive in; the rest is all the proxy ever sends. The outcome does not depend on how
// the bytes are cut, and the client never reads past the proxy's reply.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/socks5.hpp"
#include "test_stream.hpp"

namespace {

struct outcome {
  std::string err;  // empty on success
  std::size_t read = 0;
  bool operator==(const outcome&) const = default;
};

outcome run(std::string_view peer, std::size_t piece, bool with_user) {
  using namespace fanfetch;
  asio::io_context ctx;
  testing::test_stream s(ctx.get_executor(), piece);
  s.give(peer);
  s.end();
  proxy::socks5_request req;
  req.proxy = "127.0.0.1:1080";
  req.target_host = "origin.test";
  req.target_port = "443";
  if (with_user) req.user = userinfo{"bob", "s3cret", true};
  auto f = asio::co_spawn(ctx, proxy::socks5_connect(s, req), asio::use_future);
  ctx.run();
  const auto opened = f.get();
  return outcome{opened ? "" : opened.err().text, s.bytes_read()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool with_user = data[0] & 1;
  const std::size_t piece = (data[0] >> 1) % 8 + 1;
  const std::string_view peer(reinterpret_cast<const char*>(data + 1), size - 1);

  const outcome whole = run(peer, peer.size() + 1, with_user);
  const outcome cut = run(peer, piece, with_user);
  // Reads ask for exactly what is due, so even whole, nothing past the reply is taken.
  if (!(whole == cut)) {
    std::fprintf(stderr, "whole: \"%s\" after %zu bytes; cut: \"%s\" after %zu bytes\n",
                 whole.err.c_str(), whole.read, cut.err.c_str(), cut.read);
    std::abort();
  }
  return 0;
}

// libFuzzer target for the CONNECT exchange with an HTTP proxy, reading the proxy's answer
// from the fuzz input. The first byte chooses the piece size the answer arrives in; the rest
// is all the proxy sends. Checks that the exchange ends (no hang), that it never keeps more
// than its head limit and one read, and that a tunnel is only reported open when the answer
// was a whole head with nothing after it.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "http1/head_parser.hpp"
#include "proxy/connect_tunnel.hpp"
#include "test_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fanfetch;
  if (size < 1) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const std::string_view peer(reinterpret_cast<const char*>(data + 1), size - 1);

  asio::io_context ctx;
  testing::test_stream s(ctx.get_executor(), piece);
  s.give(peer);
  s.end();
  proxy::tunnel_limits limits;
  limits.max_head_bytes = 512;  // small, so that inputs can pass it
  auto f = asio::co_spawn(
      ctx, proxy::connect_tunnel(s, "origin.test:443", "Basic Ym9iOnB3", limits), asio::use_future);
  ctx.run();
  const auto opened = f.get();

  // It reads in pieces of at most 1 KiB and stops once the head is too long.
  if (s.bytes_read() > limits.max_head_bytes + 1024) {
    std::fprintf(stderr, "read %zu bytes, then: \"%s\"\n", s.bytes_read(),
                 opened ? "" : opened.err().text.c_str());
    std::abort();
  }
  if (opened) {
    // Open: what was read is exactly one head, and a 200 one.
    const std::string_view answer = peer.substr(0, s.bytes_read());
    std::size_t scanned = 0;
    if (http1::find_head_end(answer, scanned) != answer.size()) std::abort();
    auto head = http1::parse_head(answer);
    if (!head || head->status != 200) std::abort();
  }
  return 0;
}

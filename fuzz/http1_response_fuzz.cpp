// libFuzzer target for reading a whole HTTP/1.1 response over a connection: the head (with its
// interim responses), then the body as the head frames it (none, Content-Length, chunked, until
// close), read to its end, then closed, which gives the connection back or closes it. The
// server's bytes (the input after its first byte) are followed by EOF and arrive once all at
// once and once in pieces; both runs must agree on the head's status or error, the body's byte
// count or error (with the error's kind, which decides a retry), and whether the connection
// would be pooled. First input byte:
//   bits 0-2  the size of the pieces (1 to 128 bytes)
//   bits 3-5  the size of the body reads (1 to 128 bytes, or 8 KiB as the program reads)
//   bit 6     the connection carried an answer before (a pooled one), so that a failure before
//             any byte of this answer is one that may be retried
// A connection that is not given back must be closed, and one that is given back must hold no
// byte of its own. The runs may differ in one way only: a run in pieces leaves unread what comes
// after the answer's end, which the run all at once holds and so does not pool.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http1/body_reader.hpp"
#include "http1/connection.hpp"
#include "test_stream.hpp"

namespace {

using namespace fanfetch;

// Small, so that inputs of a few KiB can pass it.
constexpr std::size_t max_head_bytes = 1024;

struct failure {
  std::string text;
  error_kind kind = error_kind::other;
  bool operator==(const failure&) const = default;
};

struct outcome {
  std::optional<failure> head_error;  // receiving the head, or framing the body, failed
  int status = 0;
  std::optional<failure> body_error;
  std::size_t body_bytes = 0;
  bool pooled = false;          // close() gave the connection back
  std::size_t left_unread = 0;  // bytes of the input the stream still held at close()
};

failure failure_of(const error& e) {
  return {e.text, e.kind};
}

asio::awaitable<outcome> exchange(std::string_view server, std::size_t piece, std::size_t read_size,
                                  bool reused) {
  outcome out;
  auto owned = std::make_unique<testing::test_stream>(co_await asio::this_coro::executor, piece);
  testing::test_stream& s = *owned;
  const auto controls = s.controls();
  s.give(server);
  s.end();
  auto conn = std::make_unique<http1::connection>(std::move(owned), "origin.test:80");
  conn->reused = reused;

  auto sent = co_await conn->send("GET / HTTP/1.1\r\nHost: origin.test\r\n\r\n");
  if (!sent) std::abort();  // writes to memory do not fail
  const auto waited = co_await conn->wait_for_answer();
  auto head = co_await conn->receive_head(waited, max_head_bytes);
  if (!head) {
    out.head_error = failure_of(head.err());
    co_return out;
  }
  out.status = head->status;

  std::unique_ptr<http1::connection> given_back;
  auto body =
      http1::response_body(std::move(conn), *head, [&](auto c) { given_back = std::move(c); });
  if (!body) {
    if (!controls->closed) std::abort();  // a body it cannot frame closes the connection
    out.head_error = failure_of(body.err());
    co_return out;
  }

  std::vector<char> buf(read_size);
  // Every read brings a byte, the end or an error, and EOF comes after the input: so the body
  // ends within one read per byte.
  for (std::size_t reads = 0;; ++reads) {
    if (reads > server.size() + 1) std::abort();
    auto r = co_await body.value()->read(std::span<char>(buf));
    if (r.n > buf.size()) std::abort();
    if (r.n == 0 && !r.end && !r.err) std::abort();
    out.body_bytes += r.n;
    if (r.err) out.body_error = failure_of(*r.err);
    if (r.end || r.err) break;
  }
  out.left_unread = s.bytes_unread();  // the stream lives until close() lets it go
  body.value()->close();
  out.pooled = given_back != nullptr;
  if (out.pooled) {
    if (controls->closed || !given_back->buffered().empty()) std::abort();
  } else if (!controls->closed) {
    std::abort();  // neither given back nor closed: the socket would be lost
  }
  co_return out;
}

outcome run(std::string_view server, std::size_t piece, std::size_t read_size, bool reused) {
  asio::io_context ctx;
  auto f = asio::co_spawn(ctx, exchange(server, piece, read_size, reused), asio::use_future);
  ctx.run();  // returns once the exchange has ended: a hang shows as a timeout
  return f.get();
}

std::string describe(const outcome& o) {
  std::string s = "status " + std::to_string(o.status);
  if (o.head_error) s += ", head error \"" + o.head_error->text + "\"";
  if (o.body_error) s += ", body error \"" + o.body_error->text + "\"";
  s += ", " + std::to_string(o.body_bytes) + " body bytes";
  s += o.pooled ? ", pooled" : ", not pooled";
  s += ", " + std::to_string(o.left_unread) + " left unread";
  return s;
}

[[noreturn]] void disagree(const outcome& whole, const outcome& pieces, const char* what) {
  std::fprintf(stderr, "%s differs\n  all at once: %s\n  in pieces:   %s\n", what,
               describe(whole).c_str(), describe(pieces).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Longer inputs would not arrive all at once (see run's first read below).
  if (size < 1 || size > 2048) return 0;
  const std::size_t piece = std::size_t{1} << (data[0] & 7);
  const unsigned reads = data[0] >> 3 & 7;
  const std::size_t read_size = reads == 7 ? 8192 : std::size_t{1} << reads;
  const bool reused = data[0] & 0x40;
  const std::string_view server(reinterpret_cast<const char*>(data + 1), size - 1);

  // All at once: the connection's first read takes every byte (2 KiB).
  const outcome whole = run(server, server.size() + 1, read_size, reused);
  const outcome pieces = run(server, piece, read_size, reused);

  if (whole.head_error != pieces.head_error || whole.status != pieces.status) {
    disagree(whole, pieces, "the head");
  }
  if (whole.body_error != pieces.body_error) disagree(whole, pieces, "the body's error");
  // On an error only the error reaches the user's line; a chunked body's read that meets a
  // framing error drops what it decoded in that read, so the count then depends on the pieces.
  if (!whole.body_error && whole.body_bytes != pieces.body_bytes) {
    disagree(whole, pieces, "the body's count");
  }
  if (whole.pooled && whole.left_unread != 0) disagree(whole, pieces, "pooled with bytes left:");
  if (whole.pooled != pieces.pooled && !(pieces.pooled && pieces.left_unread > 0)) {
    disagree(whole, pieces, "the reuse decision");
  }
  return 0;
}

/*
 * Turns a connection whose head has been read into a body stream, and decides at the end what
 * becomes of that connection. A factory picks the framing from the head, and the reader then takes
 * bytes left over from the head before it reads the stream. Reads record whether the body ended
 * and whether the connection can carry another request; closing uses both to hand it back or shut
 * it.
 */
#include "http1/body_reader.hpp"

#include <asio/error.hpp>
#include <algorithm>
#include <cstring>

#include "base/eof.hpp"
#include "message/limits.hpp"

namespace fanfetch::http1 {

result<std::unique_ptr<message::body>> response_body(std::unique_ptr<connection> conn,
                                                     const response_head& head,
                                                     connection_return give_back) {
  const bool reusable = !wants_close(head) && head.status != 101;
  auto body = [&](framing f, std::int64_t length, bool keep) -> std::unique_ptr<message::body> {
    return std::make_unique<body_reader>(std::move(conn), f, length, keep, std::move(give_back));
  };
  // The status is judged before the headers, since a 304 may carry a Content-Length for bytes that
  // are not sent.
  if (message::has_no_body(head.status)) return body(framing::length, 0, reusable);
  if (is_chunked(head)) return body(framing::chunked, 0, reusable);
  auto length = content_length(head);
  if (!length) {
    conn->stream().close();
    return std::move(length).err();
  }
  // Tests whether the field is present, not its number: a Content-Length of 0 is an empty body on
  // a reusable connection, while no field means reading until close.
  if (length.value()) return body(framing::length, *length.value(), reusable);
  return body(framing::until_close, 0, false);
}

body_reader::body_reader(std::unique_ptr<connection> conn, framing f, std::int64_t length,
                         bool reusable, connection_return give_back)
    : conn_(std::move(conn)),
      framing_(f),
      remaining_(length),
      reusable_(reusable && f != framing::until_close),
      give_back_(std::move(give_back)) {
  if (f == framing::chunked) chunked_.emplace();
  // An empty body has ended before the first read, so close can return the connection even if
  // nobody reads.
  if (f == framing::length && length == 0) ended_ = true;
}

body_reader::~body_reader() { close(); }

asio::awaitable<std::tuple<std::error_code, std::size_t>> body_reader::fill(std::span<char> buf) {
  auto ahead = conn_->buffered();
  if (!ahead.empty()) {
    const std::size_t n = std::min(ahead.size(), buf.size());
    std::memcpy(buf.data(), ahead.data(), n);
    // Comes after the copy, because consuming the final byte frees the buffer that ahead points
    // into.
    conn_->consume(n);
    co_return std::tuple<std::error_code, std::size_t>{std::error_code{}, n};
  }
  co_return co_await conn_->stream().read_some(asio::buffer(buf.data(), buf.size()));
}

asio::awaitable<message::read_result> body_reader::read(std::span<char> buf) {
  if (ended_ || !conn_) co_return message::read_result{0, true, {}};
  if (buf.empty()) co_return message::read_result{};

  switch (framing_) {
    case framing::length: {
      // Asks for no more than the body holds: with 10 bytes left and a 4096-byte buffer it reads
      // 10, so a surplus stays out of the caller's data.
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(buf.size())));
      auto [ec, n] = co_await fill(buf.first(want));
      remaining_ -= static_cast<std::int64_t>(n);
      if (remaining_ == 0) ended_ = true;
      if (ec && !ended_) {
        reusable_ = false;
        if (ec == asio::error::eof) {
          co_return message::read_result{n, false, unexpected_eof()};
        }
        co_return message::read_result{n, false, conn_->stream().read_error(ec)};
      }
      co_return message::read_result{n, ended_, {}};
    }
    case framing::chunked: {
      // One read may bring only framing, such as a lone chunk-size line, so this repeats until
      // there is data, the end or an error.
      for (;;) {
        auto [ec, n] = co_await fill(buf);
        if (ec) {
          reusable_ = false;
          if (ec == asio::error::eof) {
            auto finished = chunked_->finish();
            if (finished) {
              ended_ = true;
              co_return message::read_result{0, true, {}};
            }
            co_return message::read_result{0, false, std::move(finished).err()};
          }
          co_return message::read_result{0, false, conn_->stream().read_error(ec)};
        }
        auto decoded = chunked_->decode(buf.data(), n);
        if (!decoded) {
          reusable_ = false;
          co_return message::read_result{0, false, std::move(decoded).err()};
        }
        if (chunked_->done()) {
          ended_ = true;
          // These bytes have already left the connection, so holds_unread cannot report them to
          // close.
          if (chunked_->excess() > 0) reusable_ = false;
        }
        if (decoded.value() > 0 || ended_) co_return message::read_result{decoded.value(), ended_, {}};
      }
    }
    case framing::until_close: {
      auto [ec, n] = co_await fill(buf);
      if (ec == asio::error::eof) {
        ended_ = true;
        co_return message::read_result{0, true, {}};
      }
      if (ec) co_return message::read_result{0, false, conn_->stream().read_error(ec)};
      co_return message::read_result{n, false, {}};
    }
  }
  co_return message::read_result{0, true, {}};
}

void body_reader::close() {
  if (!conn_) return;
  // Bytes left after the body's end mean the connection is out of step: do not reuse it.
  // Bytes that arrive later, while it is idle, cannot be told from the next request's answer.
  if (ended_ && reusable_ && give_back_ && !conn_->holds_unread()) {
    give_back_(std::move(conn_));
  } else {
    conn_->stream().close();
  }
  // Leaves nothing for a second close, or for the destructor after it, to act on.
  conn_.reset();
}

}  // namespace fanfetch::http1

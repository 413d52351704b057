// The reader and the writer: the two coroutines, both on the connection's strand, that move
// bytes between the net::stream and the nghttp2 session, and alone touch the stream.

#include <nghttp2/nghttp2.h>

#include <asio/error.hpp>
#include <memory>
#include <vector>

#include "base/eof.hpp"
#include "h2/connection.hpp"
#include "platform/thread_caches.hpp"

namespace fanfetch::h2 {
namespace {

constexpr std::size_t read_size = 32 * 1024;    // one socket read
constexpr std::size_t write_batch = 64 * 1024;  // frames gathered into one write

// Read buffers given up by connections that fell idle, kept for the next read on this thread.
// A connection gives its buffer up after every read that drained the socket, so that an idle
// one waits without it; through the heap, each of those cost a 32 KiB allocation and free,
// and the freed block at the heap's top trimmed and regrew it (page faults, brk).
class read_buffers {
 public:
  static std::unique_ptr<char[]> take() {
    if constexpr (!platform::thread_caches)
      return std::make_unique_for_overwrite<char[]>(read_size);
    auto& spare = kept();
    if (spare.empty()) return std::make_unique_for_overwrite<char[]>(read_size);
    auto b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  static void give_back(std::unique_ptr<char[]> b) {
    if constexpr (!platform::thread_caches) return;
    auto& spare = kept();
    if (spare.size() < max_kept) spare.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t max_kept = 4;  // per thread: a few readers wake on one at once
  static std::vector<std::unique_ptr<char[]>>& kept() {
    thread_local std::vector<std::unique_ptr<char[]>> spare;
    return spare;
  }
};

// The peer closed the connection: EOF on a read, or a broken pipe on a write (a PING or
// WINDOW_UPDATE in flight when the close came), which a TLS stream then reports to its reads
// too. Either way the streams end as on EOF, so a body cut short reads "unexpected EOF".
bool peer_closed(const std::error_code& ec) {
  return ec == asio::error::eof || ec == std::errc::broken_pipe;
}

}  // namespace

void connection::end_on_failed_read(std::error_code ec) {
  if (peer_closed(ec)) {
    finish(ending::eof, eof());
  } else {
    finish(ending::io, stream_->read_error(ec));
  }
}

void connection::end_on_failed_write(std::error_code ec) {
  if (peer_closed(ec)) {
    finish(ending::eof, eof());
  } else {
    finish(ending::io, stream_->write_error(ec));
  }
}

std::optional<error> connection::own_goaway_error() {
  std::optional<std::uint32_t> code;
  {
    std::lock_guard lock(mu_);
    code = sent_goaway_code_;
  }
  return announced_connection_error(code);
}

bool connection::session_closing() const {
  if (!nghttp2_session_want_read(session_)) return true;
  // Requests are refused only after a GOAWAY received, with stream IDs used up, or once the
  // session has queued its own GOAWAY to end the connection.
  return !goaway_ && nghttp2_session_get_next_stream_id(session_) <= INT32_MAX &&
         !nghttp2_session_check_request_allowed(session_);
}

asio::awaitable<void> connection::read_loop(std::shared_ptr<connection> self) {
  connection& c = *self;
  // Held only while bytes keep coming: an idle connection waits without a buffer.
  std::unique_ptr<char[]> buf;
  for (;;) {
    // Tasks far behind what has arrived, and none waiting for more: pause until they catch up.
    for (;;) {
      bool pause = false;
      {
        std::lock_guard lock(c.mu_);
        if (!c.dead_ && c.windows_.buffer_full() && !c.streams_.any_waiting()) {
          c.reader_paused_ = true;
          pause = true;
        }
      }
      if (!pause) break;
      co_await c.reader_wake_.wait();
    }
    if (!buf) {
      auto [waited, proof] = co_await c.stream_->wait_readable();
      if (waited) {
        c.finish(ending::io, c.stream_->read_error(waited));
        co_return;
      }
      buf = read_buffers::take();
    }
    auto [ec, n] = co_await c.stream_->read_some(asio::buffer(buf.get(), read_size));
    if (n == 0) {
      // A read of nothing without an error is the end of the stream too.
      c.end_on_failed_read(ec ? ec : std::error_code(asio::error::eof));
      co_return;
    }

    bool dead = false;
    bool done_reading = false;
    std::optional<error> failure;
    wakeups w;
    {
      std::lock_guard lock(c.mu_);
      if (c.dead_) {
        dead = true;
      } else {
        const auto rv = nghttp2_session_mem_recv(
            c.session_, reinterpret_cast<const std::uint8_t*>(buf.get()), n);
        if (rv < 0) failure = library_error(static_cast<int>(rv));
        c.windows_.give_back_discarded(c.session_);
        // Once the session has decided to end the connection (it queued GOAWAY for a protocol
        // error, or nothing is left to read), the writer sends what is queued and ends it
        // with the reason; reading on would let a close by the peer take the reason's place.
        done_reading = rv >= 0 && c.session_closing();
        w = c.collect_wakeups();
      }
    }
    c.fire(std::move(w));
    if (dead) co_return;
    if (failure) {
      c.finish(ending::protocol, std::move(*failure));
      co_return;
    }
    if (done_reading) co_return;
    if (ec) {
      // Bytes that came with a failure have been taken in; the failure is still the end.
      c.end_on_failed_read(ec);
      co_return;
    }
    if (n < read_size) read_buffers::give_back(std::move(buf));
  }
}

asio::awaitable<void> connection::write_loop(std::shared_ptr<connection> self) {
  connection& c = *self;
  std::string out;
  for (;;) {
    enum class step { write, wait, stop, fail, ended } next = step::stop;
    std::optional<error> failure;
    wakeups w;
    {
      std::lock_guard lock(c.mu_);
      if (!c.dead_) {
        while (out.size() < write_batch) {
          const std::uint8_t* data = nullptr;
          const auto n = nghttp2_session_mem_send(c.session_, &data);
          if (n < 0) {
            failure = library_error(static_cast<int>(n));
            break;
          }
          if (n == 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        // Sending may have opened, refused or closed streams.
        w = c.collect_wakeups();
        if (failure) {
          next = step::fail;
        } else if (!out.empty()) {
          next = step::write;
        } else if (!nghttp2_session_want_read(c.session_) &&
                   !nghttp2_session_want_write(c.session_)) {
          next = step::ended;  // after GOAWAY, with no stream left
        } else {
          c.writer_waiting_ = true;
          next = step::wait;
        }
      }
    }
    c.fire(std::move(w));
    switch (next) {
      case step::stop:
        co_return;
      case step::fail:
        c.finish(ending::protocol, std::move(*failure));
        co_return;
      case step::ended:
        if (auto err = c.own_goaway_error()) {
          c.finish(ending::protocol, std::move(*err));
        } else {
          c.finish(ending::local, closed_locally());
        }
        co_return;
      case step::wait:
        co_await c.writer_wake_.wait();
        continue;
      case step::write:
        break;
    }
    auto [ec, n] = co_await c.stream_->write_all(asio::buffer(out));
    out.clear();
    if (out.capacity() > 2 * write_batch) out.shrink_to_fit();
    if (ec) {
      // A peer that breaks the protocol and hangs up may make our GOAWAY fail to go out;
      // its error code is still the reason.
      if (auto err = c.own_goaway_error()) {
        c.finish(ending::protocol, std::move(*err));
      } else {
        c.end_on_failed_write(ec);
      }
      co_return;
    }
  }
}

}  // namespace fanfetch::h2

#include "http1/connection.hpp"

#include <asio/error.hpp>
#include <cstring>

#include "base/eof.hpp"
#include "message/message_error.hpp"

namespace fanfetch::http1 {
namespace {

constexpr std::size_t first_read_size = 2048;
constexpr int max_interim_responses = 5;

}  // namespace

connection::connection(std::unique_ptr<net::stream> stream, std::string pool_key)
    : stream_(std::move(stream)), pool_key_(std::move(pool_key)) {}

void connection::consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) release_buffer();
}

error connection::before_answer(error e) const {
  if (reused) e.kind = error_kind::io_before_response;
  return e;
}

void connection::take_buffer() {
  buf_ = std::make_unique_for_overwrite<char[]>(first_read_size);
  cap_ = first_read_size;
}

void connection::release_buffer() {
  buf_.reset();
  cap_ = begin_ = end_ = 0;
}

asio::awaitable<result<void>> connection::send(std::string_view request) {
  auto [ec, written] = co_await stream_->write_all(asio::buffer(request.data(), request.size()));
  if (ec) co_return before_answer(stream_->write_error(ec));
  co_return result<void>{};
}

// A connection holds no bytes of its own here: it is new, or came from the pool, which takes
// none that holds any (body_reader::close).
asio::awaitable<std::tuple<std::error_code>> connection::wait_for_answer() {
  return stream_->wait_readable();
}

asio::awaitable<result<response_head>> connection::receive_head(std::error_code waited,
                                                                std::size_t max_head_bytes) {
  if (waited) co_return before_answer(stream_->read_error(waited));
  if (!buf_) take_buffer();
  bool got_bytes = false;
  for (int interim = 0;; ++interim) {
    if (!buf_) {
      // The head after an interim one: again waited for without a buffer, and here rather
      // than in read_head, whose frame is larger.
      if (auto [ec] = co_await stream_->wait_readable(); ec) co_return stream_->read_error(ec);
      take_buffer();
    }
    auto head = co_await read_head(max_head_bytes, got_bytes);
    if (!head) co_return head;
    const int status = head->status;
    // 1xx other than 101 announce a final response still to come.
    if (status < 100 || status > 199 || status == 101) co_return head;
    if (interim + 1 > max_interim_responses) co_return message::too_many_interim_responses();
  }
}

asio::awaitable<result<response_head>> connection::read_head(std::size_t max_head_bytes,
                                                             bool& got_bytes) {
  std::size_t scanned = 0;
  for (;;) {
    if (end_ > begin_) {
      const std::string_view view(buf_.get() + begin_, end_ - begin_);
      const std::size_t head_end = find_head_end(view, scanned);
      if (head_end != std::string_view::npos) {
        if (head_end > max_head_bytes) co_return message::head_too_large(max_head_bytes);
        auto head = parse_head(view.substr(0, head_end));
        consume(head_end);
        co_return head;
      }
      if (view.size() >= max_head_bytes) co_return message::head_too_large(max_head_bytes);
    }

    if (end_ == cap_) {
      if (begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        scanned = 0;
        begin_ = 0;
      } else {
        const std::size_t grown = std::min(cap_ * 2, max_head_bytes + 1);
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        std::memcpy(bigger.get(), buf_.get(), end_);
        buf_ = std::move(bigger);
        cap_ = grown;
      }
    }

    auto [ec, n] = co_await stream_->read_some(asio::buffer(buf_.get() + end_, cap_ - end_));
    end_ += n;
    if (n > 0) got_bytes = true;
    if (ec) {
      // A read that fails brings no bytes; what came before was already scanned.
      release_buffer();
      if (ec == asio::error::eof) {
        if (!got_bytes) {
          co_return eof(error_kind::eof_before_response);
        }
        co_return unexpected_eof();
      }
      error err = stream_->read_error(ec);
      co_return got_bytes ? err : before_answer(std::move(err));
    }
  }
}

}  // namespace fanfetch::http1

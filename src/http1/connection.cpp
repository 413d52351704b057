#include "http1/connection.hpp"

#include <asio/error.hpp>
#include <cstring>

#include "base/eof.hpp"
#include "http1/head_reader.hpp"
#include "message/limits.hpp"
#include "message/message_error.hpp"

namespace fanfetch::http1 {
namespace {

constexpr std::size_t first_read_size = 2048;

}  // namespace

connection::connection(std::unique_ptr<net::stream> stream, std::string pool_key)
    : stream_(std::move(stream)), pool_key_(std::move(pool_key)) {}

connection::~connection() {
  if (on_return) on_return(false, answer_wait);
}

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

asio::awaitable<result<void>> connection::send(std::string request) {
  auto [ec, written] = co_await stream_->write_all(asio::buffer(request.data(), request.size()));
  if (ec) co_return before_answer(stream_->write_error(ec));
  co_return result<void>{};
}

error connection::read_failure(std::error_code ec, bool got_bytes) const {
  if (ec == asio::error::eof) {
    return got_bytes ? unexpected_eof() : eof(error_kind::eof_before_response);
  }
  error err = stream_->read_error(ec);
  return got_bytes ? err : before_answer(std::move(err));
}

// A connection holds no bytes of its own when a request has just been sent on it: it is new,
// or came from the pool, which takes none that holds any (body_reader::close). So the first
// head is read once the caller's wait is over; one after an interim response may need a wait
// of its own.
asio::awaitable<result<response_head>> connection::receive_head(net::wait_result waited,
                                                                std::size_t max_head_bytes) {
  bool got_bytes = false;
  for (int interim = 0;; ++interim) {
    if (!buf_) {
      // The buffer is taken only once there is something to read into it.
      if (interim > 0) waited = co_await stream_->wait_readable();
      if (const auto ec = std::get<0>(waited)) co_return read_failure(ec, got_bytes);
      take_buffer();
    }
    auto head = co_await read_head(max_head_bytes, got_bytes);
    if (!head) co_return head;
    const int status = head->status;
    // 1xx other than 101 announce a final response still to come.
    if (status < 100 || status > 199 || status == 101) co_return head;
    if (interim + 1 > message::max_interim_responses) {
      co_return message::too_many_interim_responses();
    }
  }
}

asio::awaitable<result<response_head>> connection::read_head(std::size_t max_head_bytes,
                                                             bool& got_bytes) {
  head_reader reader(max_head_bytes);
  for (;;) {
    if (end_ > begin_) {
      const std::string_view view(buf_.get() + begin_, end_ - begin_);
      auto head_end = reader.find_end(view);
      if (!head_end) co_return std::move(head_end).err();
      if (*head_end) {
        auto head = parse_head(view.substr(0, **head_end));
        consume(**head_end);
        co_return head;
      }
    }

    if (end_ == cap_) {
      if (begin_ > 0) {
        // The head's bytes move to the front; the reader's place in them stays valid.
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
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
      co_return read_failure(ec, got_bytes);
    }
  }
}

}  // namespace fanfetch::http1

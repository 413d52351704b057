#pragma once
// Received body bytes waiting for their reader, in blocks that are freed as they are read.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <span>

namespace fanfetch::h2 {

class byte_queue {
 public:
  void append(const char* p, std::size_t n) {
    size_ += n;
    while (n > 0) {
      if (blocks_.empty() || blocks_.back().end == block_size) {
        blocks_.push_back(block{std::make_unique_for_overwrite<char[]>(block_size), 0, 0});
      }
      block& b = blocks_.back();
      const std::size_t k = std::min(n, block_size - b.end);
      std::memcpy(b.bytes.get() + b.end, p, k);
      b.end += k;
      p += k;
      n -= k;
    }
  }

  /// Moves up to out.size() bytes from the front into out; returns how many.
  std::size_t take(std::span<char> out) {
    std::size_t done = 0;
    while (done < out.size() && !blocks_.empty()) {
      block& b = blocks_.front();
      const std::size_t k = std::min(out.size() - done, b.end - b.begin);
      std::memcpy(out.data() + done, b.bytes.get() + b.begin, k);
      b.begin += k;
      done += k;
      if (b.begin == b.end) blocks_.pop_front();
    }
    size_ -= done;
    return done;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    blocks_.clear();
    size_ = 0;
  }

 private:
  static constexpr std::size_t block_size = 16384;
  struct block {
    std::unique_ptr<char[]> bytes;
    std::size_t begin, end;
  };
  std::deque<block> blocks_;
  std::size_t size_ = 0;
};

}  // namespace fanfetch::h2

#pragma once
// Received body bytes waiting for their reader, in blocks that are freed as they are read.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace fanfetch::h2 {

/// Blocks that byte_queues have emptied, kept for the next bytes rather than handed back to
/// the heap. A fast body passes through a few megabytes of blocks over and over; freed and
/// allocated again, the heap's top shrinks and regrows, and each regrowth faults its pages
/// in afresh (measured: 16,000 page faults for 256 MiB, a sixth of the client's CPU). What
/// the pool keeps was in use as a block before, so it never raises the peak.
class block_pool {
 public:
  static constexpr std::size_t block_size = 16384;

  /// Keeps at most `max_bytes` of spare blocks.
  explicit block_pool(std::size_t max_bytes) : max_blocks_(max_bytes / block_size) {}

  std::unique_ptr<char[]> get() {
    if (spare_.empty()) return std::make_unique_for_overwrite<char[]>(block_size);
    auto b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  void put(std::unique_ptr<char[]> b) {
    if (spare_.size() < max_blocks_) spare_.push_back(std::move(b));
  }
  /// Frees the spare blocks (the connection has nothing left to receive).
  void clear() {
    spare_.clear();
    spare_.shrink_to_fit();
  }
  std::size_t spare_bytes() const { return spare_.size() * block_size; }

 private:
  std::size_t max_blocks_;
  std::vector<std::unique_ptr<char[]>> spare_;
};

class byte_queue {
 public:
  void append(block_pool& pool, const char* p, std::size_t n) {
    size_ += n;
    while (n > 0) {
      if (front_ == blocks_.size() || blocks_.back().end == block_size) {
        blocks_.push_back(block{pool.get(), 0, 0});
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
  std::size_t take(block_pool& pool, std::span<char> out) {
    std::size_t done = 0;
    while (done < out.size() && front_ < blocks_.size()) {
      block& b = blocks_[front_];
      const std::size_t k = std::min(out.size() - done, b.end - b.begin);
      std::memcpy(out.data() + done, b.bytes.get() + b.begin, k);
      b.begin += k;
      done += k;
      if (b.begin == b.end) {
        pool.put(std::move(b.bytes));
        ++front_;
      }
    }
    size_ -= done;
    compact();
    return done;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear(block_pool& pool) {
    for (std::size_t i = front_; i < blocks_.size(); ++i) pool.put(std::move(blocks_[i].bytes));
    blocks_.clear();
    front_ = 0;
    size_ = 0;
  }

 private:
  static constexpr std::size_t block_size = block_pool::block_size;
  struct block {
    std::unique_ptr<char[]> bytes;
    std::size_t begin, end;
  };

  // Read blocks leave the front of the vector: once all are read it starts over, and a long
  // body's read prefix is dropped once it is the larger part, so the vector stays within about
  // twice the blocks held.
  void compact() {
    if (front_ == blocks_.size()) {
      blocks_.clear();
      front_ = 0;
    } else if (front_ >= 16 && 2 * front_ >= blocks_.size()) {
      blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(front_));
      front_ = 0;
    }
  }

  // A vector rather than a deque: an empty one allocates nothing, and most streams are made,
  // given a block or two and ended (a deque allocates twice for a stream that never holds a
  // byte).
  std::vector<block> blocks_;
  std::size_t front_ = 0;  // the first block not read to its end
  std::size_t size_ = 0;
};

}  // namespace fanfetch::h2

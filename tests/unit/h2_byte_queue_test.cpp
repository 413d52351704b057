// h2::byte_queue: bytes come out in the order they went in, whatever the sizes of the pieces
// appended and taken, and unread blocks go back to the pool when it is cleared.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h2/byte_queue.hpp"

namespace fanfetch::h2 {
namespace {

constexpr std::size_t block = block_pool::block_size;

TEST(h2_byte_queue, hands_out_the_bytes_in_order_across_blocks) {
  struct queue_case {
    std::string name;
    std::size_t append;  // bytes per append
    std::size_t take;    // bytes per take
    std::size_t rounds;  // appends, each followed by takes while `lag` bytes or more are held
    std::size_t lag;
  };
  const std::vector<queue_case> cases = {
      {"small pieces, read at once", 1024, 8192, 20, 0},
      {"pieces across block ends", block / 3 + 7, 5000, 200, 0},
      // A reader far behind a long body: blocks are read from the front while new ones are
      // added at the back, many times over.
      {"reader behind a long body", 9000, 8192, 2000, 40 * block},
      {"one byte at a time", 1, 1, 3 * block, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    block_pool pool(4 * block);
    byte_queue q;
    std::string in, out;
    std::vector<char> buf(tc.take);
    auto take = [&] {
      const std::size_t n = q.take(pool, buf);
      out.append(buf.data(), n);
      return n;
    };
    for (std::size_t r = 0; r < tc.rounds; ++r) {
      std::string piece(tc.append, '\0');
      for (std::size_t i = 0; i < piece.size(); ++i) {
        piece[i] = static_cast<char>('a' + (in.size() + i) * 7 % 26);
      }
      q.append(pool, piece.data(), piece.size());
      in += piece;
      while (q.size() > tc.lag && take() > 0) {
      }
      ASSERT_EQ(q.size(), in.size() - out.size());
    }
    while (take() > 0) {
    }
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(out, in);
  }
}

TEST(h2_byte_queue, clear_gives_the_unread_blocks_back) {
  block_pool pool(8 * block);
  byte_queue q;
  const std::string bytes(3 * block + 10, 'x');
  q.append(pool, bytes.data(), bytes.size());
  std::vector<char> buf(block + 5);
  EXPECT_EQ(q.take(pool, buf), buf.size());
  EXPECT_EQ(pool.spare_bytes(), 1 * block);
  q.clear(pool);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(pool.spare_bytes(), 4 * block);
  // It takes bytes again after a clear.
  q.append(pool, bytes.data(), 10);
  EXPECT_EQ(q.take(pool, buf), 10u);
}

}  // namespace
}  // namespace fanfetch::h2

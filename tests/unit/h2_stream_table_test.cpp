// h2::stream_table: which tasks are woken, when, and which streams leave the table.

#include "h2/stream_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <string>
#include <vector>

namespace fanfetch::h2 {
namespace {

class h2_stream_table : public ::testing::Test {
 protected:
  // A stream in the table whose task, if `waiting`, waits on its wake-up.
  std::shared_ptr<stream_state> add(std::int32_t id, bool sent, bool waiting) {
    auto s = std::make_shared<stream_state>(ctx_.get_executor());
    s->id = id;
    s->sent = sent;
    s->waiting = waiting;
    table_.add(s);
    asio::co_spawn(
        ctx_,
        [](std::shared_ptr<stream_state> s,
           std::map<std::int32_t, int>& woken) -> asio::awaitable<void> {
          for (;;) {
            const std::error_code ec = co_await s->wake.wait();
            if (ec) co_return;
            ++woken[s->id];
          }
        }(s, woken_),
        asio::detached);
    return s;
  }

  // How many times each stream's task has been woken so far.
  std::map<std::int32_t, int> woken() {
    ctx_.poll();
    return woken_;
  }

  asio::io_context ctx_;
  stream_table table_;
  std::map<std::int32_t, int> woken_;
};

TEST_F(h2_stream_table, wakes_each_waiting_task_once_and_only_when_the_batch_is_notified) {
  auto a = add(1, true, true);
  auto b = add(3, true, false);  // its task is busy reading: nothing to wake
  auto c = add(5, false, true);
  for (auto* s : {a.get(), b.get(), c.get(), a.get(), c.get()}) table_.wake(*s);

  auto batch = table_.take_wakeups();
  // Nothing is woken while the mutex would still be held.
  EXPECT_TRUE(woken().empty());
  EXPECT_FALSE(a->waiting);
  EXPECT_FALSE(c->waiting);

  batch.notify();
  EXPECT_EQ(woken(), (std::map<std::int32_t, int>{{1, 1}, {5, 1}}));

  // The batch was taken: a later one holds only what was marked since.
  a->waiting = true;
  table_.wake(*a);
  table_.take_wakeups().notify();
  table_.take_wakeups().notify();
  EXPECT_EQ(woken(), (std::map<std::int32_t, int>{{1, 2}, {5, 1}}));
}

TEST_F(h2_stream_table, a_batch_of_many_streams_wakes_each_once) {
  // One read from the socket may answer dozens of streams at once.
  std::vector<std::shared_ptr<stream_state>> streams;
  std::map<std::int32_t, int> want;
  for (std::int32_t id = 1; id < 80; id += 2) {
    streams.push_back(add(id, true, true));
    want[id] = 1;
  }
  for (auto& s : streams) table_.wake(*s);
  for (auto& s : streams) table_.wake(*s);  // no longer waiting: not taken twice
  table_.take_wakeups().notify();
  EXPECT_EQ(woken(), want);
  table_.take_wakeups().notify();
  EXPECT_EQ(woken(), want);
}

TEST_F(h2_stream_table, streams_leave_the_table_woken_and_ended) {
  struct removal_case {
    std::string name;
    bool only_unsent;
    std::vector<std::int32_t> ended, left;
  };
  const std::vector<removal_case> cases = {
      // The connection ends, or allows no stream: every stream goes.
      {"all", false, {1, 3, 5, 7}, {}},
      // After GOAWAY: the requests not yet sent go, those in flight stay for their answers.
      {"unsent", true, {5, 7}, {1, 3}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    table_ = stream_table{};
    woken_.clear();
    add(1, true, true);
    add(3, true, false);
    add(5, false, true);
    add(7, false, false);

    std::vector<std::int32_t> ended;
    auto end = [&](stream_state& s) { ended.push_back(s.id); };
    if (tc.only_unsent) {
      table_.remove_unsent(end);
    } else {
      table_.remove_all(end);
    }
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, tc.ended);
    std::vector<std::int32_t> left;
    for (std::int32_t id : {1, 3, 5, 7}) {
      if (table_.find(id) != nullptr) left.push_back(id);
    }
    EXPECT_EQ(left, tc.left);
    EXPECT_EQ(table_.size(), tc.left.size());

    // Of the streams that went, the waiting ones are woken.
    table_.take_wakeups().notify();
    std::map<std::int32_t, int> want;
    for (std::int32_t id : tc.ended) {
      if (id == 1 || id == 5) want[id] = 1;
    }
    EXPECT_EQ(woken(), want);
  }
}

TEST_F(h2_stream_table, removing_a_stream_hands_it_back_once) {
  auto a = add(1, true, false);
  EXPECT_EQ(table_.remove(1), a);
  EXPECT_EQ(table_.remove(1), nullptr);
  EXPECT_EQ(table_.find(1), nullptr);
  EXPECT_FALSE(table_.contains(1));
  EXPECT_TRUE(table_.empty());
}

}  // namespace
}  // namespace fanfetch::h2

#include "h2/stream_table.hpp"

#include "platform/thread_caches.hpp"

namespace fanfetch::h2 {

namespace {

// The room of a batch already woken, kept for the next one taken on this thread. A batch is
// taken after nearly every step under the connection's mutex and woken on the same thread just
// after: so the table's list of streams to wake never starts from nothing (an allocation per
// batch), and the batches that wake no one, most of them, cost nothing.
std::vector<std::shared_ptr<stream_state>>& spare_batch() {
  thread_local std::vector<std::shared_ptr<stream_state>> spare;
  return spare;
}

}  // namespace

void stream_table::wakeups::keep_room() {
  streams_.clear();
  if constexpr (!platform::thread_caches) return;
  auto& spare = spare_batch();
  if (streams_.capacity() > spare.capacity()) spare.swap(streams_);
}

void stream_table::wakeups::notify() {
  for (auto& s : streams_) s->wake.notify();
  streams_.clear();
}

void stream_table::add(std::shared_ptr<stream_state> s) {
  const std::int32_t id = s->id;
  // An ID already present keeps its old stream, as emplace does not replace.
  streams_.emplace(id, std::move(s));
}

stream_state* stream_table::find(std::int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::shared_ptr<stream_state> stream_table::remove(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  auto s = std::move(it->second);
  streams_.erase(it);
  return s;
}

std::size_t stream_table::in_flight() const {
  std::size_t n = 0;
  for (const auto& [id, s] : streams_) n += s->sent ? 1 : 0;
  return n;
}

bool stream_table::any_waiting() const {
  for (const auto& [id, s] : streams_) {
    if (s->waiting) return true;
  }
  return false;
}

void stream_table::wake(stream_state& s) {
  if (!s.waiting) return;
  s.waiting = false;
  to_wake_.push_back(s.shared_from_this());
}

stream_table::wakeups stream_table::take_wakeups() {
  wakeups w;
  if (to_wake_.empty()) return w;
  w.streams_.swap(to_wake_);
  // Empty, with the room of an earlier batch if there was one.
  if constexpr (platform::thread_caches) to_wake_.swap(spare_batch());
  return w;
}

}  // namespace fanfetch::h2

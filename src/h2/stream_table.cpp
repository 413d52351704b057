#include "h2/stream_table.hpp"

namespace fanfetch::h2 {

void stream_table::wakeups::notify() {
  for (std::size_t i = 0; i < count_; ++i) first_[i]->wake.notify();
  for (auto& s : more_) s->wake.notify();
}

void stream_table::wakeups::add(std::shared_ptr<stream_state> s) {
  if (count_ < in_place) {
    first_[count_++] = std::move(s);
  } else {
    more_.push_back(std::move(s));
  }
}

void stream_table::add(std::shared_ptr<stream_state> s) {
  const std::int32_t id = s->id;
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
  to_wake_.add(s.shared_from_this());
}

stream_table::wakeups stream_table::take_wakeups() {
  return std::exchange(to_wake_, {});
}

}  // namespace fanfetch::h2

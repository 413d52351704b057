#include "http/pool.hpp"

namespace fanfetch::http {

pool::pool(pool_settings settings) : settings_(settings) {}

pool::~pool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  for (auto& [key, conns] : idle_)
    for (auto& c : conns) c->stream().close();
}

std::unique_ptr<http1::connection> pool::take(const std::string& key) {
  std::lock_guard lock(mu_);
  drop_expired(clock::now());
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto conn = std::move(it->second.back());
  it->second.pop_back();
  if (it->second.empty()) idle_.erase(it);
  --total_;
  return conn;
}

void pool::put(std::unique_ptr<http1::connection> conn) {
  const auto now = clock::now();
  conn->idle_since = now;
  conn->reused = true;
  // Every connection idles for the same time, so one kept now expires after all the others:
  // the reaper needs waking only when the pool was empty and it waits without a deadline.
  // Waking it on every put would switch threads once per request.
  bool was_empty = false;
  {
    std::lock_guard lock(mu_);
    drop_expired(now);
    auto it = idle_.find(conn->pool_key());
    if (it == idle_.end() || it->second.size() < settings_.max_idle_per_host) {
      // Make room before looking the destination up again: dropping the oldest connection
      // may remove this destination's entry.
      if (total_ >= settings_.max_idle_total) drop_oldest();
      if (total_ < settings_.max_idle_total) {
        was_empty = total_ == 0;
        idle_[conn->pool_key()].push_back(std::move(conn));
        ++total_;
        if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
      }
    }
  }
  if (conn) {
    conn->stream().close();
  } else if (was_empty) {
    wake_.notify_one();
  }
}

std::size_t pool::idle_count() const {
  std::lock_guard lock(mu_);
  return total_;
}

void pool::drop_expired(clock::time_point now) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& conns = it->second;
    while (!conns.empty() && now - conns.front()->idle_since >= settings_.idle_timeout) {
      conns.front()->stream().close();
      conns.pop_front();
      --total_;
    }
    it = conns.empty() ? idle_.erase(it) : std::next(it);
  }
}

void pool::drop_oldest() {
  auto oldest = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (oldest == idle_.end() ||
        it->second.front()->idle_since < oldest->second.front()->idle_since) {
      oldest = it;
    }
  }
  if (oldest == idle_.end()) return;
  oldest->second.front()->stream().close();
  oldest->second.pop_front();
  --total_;
  if (oldest->second.empty()) idle_.erase(oldest);
}

std::optional<pool::clock::time_point> pool::next_expiry() const {
  std::optional<clock::time_point> next;
  for (const auto& [key, conns] : idle_) {
    const auto t = conns.front()->idle_since + settings_.idle_timeout;
    if (!next || t < *next) next = t;
  }
  return next;
}

void pool::reap() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    drop_expired(clock::now());
    if (auto next = next_expiry()) {
      wake_.wait_until(lock, *next);
    } else {
      wake_.wait(lock);
    }
  }
}

}  // namespace fanfetch::http

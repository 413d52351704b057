#include "http/pool.hpp"

#include <vector>

namespace fanfetch::http {

pool::pool(pool_settings settings) : settings_(settings) {}

pool::~pool() {
  for (auto& [key, conns] : idle_)
    for (auto& c : conns) c->stream().close();
}

std::unique_ptr<http1::connection> pool::take(const std::string& key) {
  std::unique_ptr<http1::connection> conn;
  {
    std::lock_guard lock(mu_);
    drop_expired(clock::now());
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    conn = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) idle_.erase(it);
    --total_;
  }
  return conn;
}

void pool::put(std::unique_ptr<http1::connection> conn) {
  const auto now = clock::now();
  conn->idle_since = now;
  conn->reused = true;
  std::unique_ptr<http1::connection> rejected;
  {
    std::lock_guard lock(mu_);
    drop_expired(now);
    auto& conns = idle_[conn->pool_key()];
    if (conns.size() >= settings_.max_idle_per_host) {
      rejected = std::move(conn);
    } else {
      if (total_ >= settings_.max_idle_total) drop_oldest();
      conns.push_back(std::move(conn));
      ++total_;
    }
  }
  if (rejected) rejected->stream().close();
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

}  // namespace fanfetch::http

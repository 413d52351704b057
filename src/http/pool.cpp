#include "http/pool.hpp"

namespace fanfetch::http {

pool::pool(asio::any_io_executor ex, pool_settings settings)
    : state_(std::make_shared<state>(std::move(ex), settings)) {}

pool::~pool() {
  std::lock_guard lock(state_->mu);
  state_->timer.cancel();
  for (auto& [key, conns] : state_->idle)
    for (auto& c : conns) c->stream().close();
  state_->idle.clear();
  state_->total = 0;
}

std::unique_ptr<http1::connection> pool::take(const std::string& key) {
  state& s = *state_;
  std::lock_guard lock(s.mu);
  s.drop_expired(clock::now());
  auto it = s.idle.find(key);
  if (it == s.idle.end()) return nullptr;
  auto conn = std::move(it->second.back());
  it->second.pop_back();
  if (it->second.empty()) s.idle.erase(it);
  --s.total;
  return conn;
}

void pool::put(std::unique_ptr<http1::connection> conn) {
  const auto now = clock::now();
  conn->idle_since = now;
  conn->reused = true;
  state& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.drop_expired(now);
    auto it = s.idle.find(conn->pool_key());
    if (it == s.idle.end() || it->second.size() < s.settings.max_idle_per_host) {
      // Make room before looking the destination up again: dropping the oldest connection
      // may remove this destination's entry.
      if (s.total >= s.settings.max_idle_total) s.drop_oldest();
      if (s.total < s.settings.max_idle_total) {
        s.idle[conn->pool_key()].push_back(std::move(conn));
        ++s.total;
        // Every connection idles for the same time, so one kept now expires after all the
        // others: an armed timer is already due no later than this one's expiry. Re-arming
        // on every put would cost a timer operation per request.
        if (!s.armed) s.arm(state_, now + s.settings.idle_timeout);
      }
    }
  }
  if (conn) conn->stream().close();
}

std::size_t pool::idle_count() const {
  std::lock_guard lock(state_->mu);
  return state_->total;
}

void pool::state::arm(const std::shared_ptr<state>& self, clock::time_point when) {
  armed = true;
  timer.expires_at(when);
  timer.async_wait([weak = std::weak_ptr<state>(self)](std::error_code ec) {
    if (ec) return;  // cancelled: the pool is going away
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    s->armed = false;
    s->drop_expired(clock::now());
    if (auto next = s->next_expiry()) s->arm(s, *next);
  });
}

void pool::state::drop_expired(clock::time_point now) {
  for (auto it = idle.begin(); it != idle.end();) {
    auto& conns = it->second;
    while (!conns.empty() && now - conns.front()->idle_since >= settings.idle_timeout) {
      conns.front()->stream().close();
      conns.pop_front();
      --total;
    }
    it = conns.empty() ? idle.erase(it) : std::next(it);
  }
}

void pool::state::drop_oldest() {
  auto oldest = idle.end();
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    if (oldest == idle.end() ||
        it->second.front()->idle_since < oldest->second.front()->idle_since) {
      oldest = it;
    }
  }
  if (oldest == idle.end()) return;
  oldest->second.front()->stream().close();
  oldest->second.pop_front();
  --total;
  if (oldest->second.empty()) idle.erase(oldest);
}

std::optional<pool::clock::time_point> pool::state::next_expiry() const {
  std::optional<clock::time_point> next;
  for (const auto& [key, conns] : idle) {
    const auto t = conns.front()->idle_since + settings.idle_timeout;
    if (!next || t < *next) next = t;
  }
  return next;
}

}  // namespace fanfetch::http

// HTTPS requests to an origin that speaks HTTP/1.1 and found no idle connection: each waits
// for the first connection to its origin that is ready on its own event loop, the dials made
// for them there (which the pacer lets begin), and the connections lent out, counted until
// they come back or end. Each loop has its own waiters, dials and counts.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <string>
#include <utility>
#include <vector>

#include "http/origin_pool.hpp"
#include "http/origin_pool_state.hpp"

namespace fanfetch::http {

std::shared_ptr<origin_pool::http1_waiter> origin_pool::state::hand_on(
    const std::shared_ptr<state>& self, std::unique_ptr<http1::connection> conn) {
  const auto now = clock::now();
  if (auto it = origins.find(conn->pool_key()); it != origins.end()) {
    auto& waiting = it->second.waiting;
    const bool reused = conn->reused;
    const auto w = std::find_if(waiting.begin(), waiting.end(),
                                [&](const auto& w) { return w->takes_reused || !reused; });
    if (w != waiting.end()) {
      auto waiter = *w;
      waiting.erase(w);
      lend(self, it->second, *conn);
      waiter->conn = std::move(conn);
      waiter->handed_at = now;
      return waiter;
    }
  }
  conn->idle_since = now;
  conn->reused = true;  // it sat in the pool: its server may close it as idle
  keep_idle(std::move(conn), now);
  // Every connection idles for the same time, so one kept now expires after all the others:
  // an armed timer is already due no later than this one's expiry. Re-arming on every put
  // would cost a timer operation per request.
  if (!armed && !idle.empty()) arm(self, idle.front()->idle_since + settings.idle_timeout);
  return nullptr;
}

void origin_pool::state::drop_unneeded_paused(origin& o,
                                              std::vector<std::shared_ptr<paused_dial>>& woken) {
  while (o.dials > o.waiting.size() && !o.paused.empty()) {
    auto p = o.paused.back();
    o.paused.pop_back();
    --o.dials;
    p->decided = true;
    woken.push_back(std::move(p));
  }
}

bool origin_pool::state::dial_wanted(const std::string& key,
                                     std::vector<std::shared_ptr<paused_dial>>& woken) {
  origin& o = origins[key];
  drop_unneeded_paused(o, woken);
  if (o.waiting.size() >= o.dials) return true;
  --o.dials;
  forget_if_empty(key);
  return false;
}

void origin_pool::state::pace(const std::shared_ptr<state>& self, const std::string& key, origin& o,
                              std::vector<std::shared_ptr<paused_dial>>& woken) {
  drop_unneeded_paused(o, woken);
  const auto now = clock::now();
  while (!o.paused.empty() && o.pacer.worth_opening(o.waiting.size(), o.lent, o.opening, now)) {
    auto p = o.paused.front();
    o.paused.pop_front();
    o.pacer.started(now, o.lent + o.opening == 0);
    ++o.opening;
    p->decided = true;
    p->go_on = true;
    woken.push_back(std::move(p));
  }
  if (o.paused.empty() || o.pacing_armed) return;
  // Nothing else may change for a while (a server that answers slowly): ask again then.
  if (!o.pacing_timer) o.pacing_timer = std::make_unique<asio::steady_timer>(executor);
  o.pacing_armed = true;
  o.pacing_timer->expires_after(o.pacer.ask_again_after());
  o.pacing_timer->async_wait([weak = std::weak_ptr<state>(self), key](std::error_code ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s) return;
    std::vector<std::shared_ptr<paused_dial>> woken;
    {
      std::lock_guard lock(s->mu);
      auto it = s->origins.find(key);
      if (it == s->origins.end()) return;
      it->second.pacing_armed = false;
      s->pace(s, key, it->second, woken);
    }
    for (auto& p : woken) p->wake.notify();
  });
}

void origin_pool::state::lend(const std::shared_ptr<state>& self, origin& o,
                              http1::connection& conn) {
  o.pacer.started(clock::now(), o.lent + o.opening == 0);
  ++o.lent;
  conn.on_return = [weak = std::weak_ptr<state>(self), key = conn.pool_key()](
                       bool taken_back, clock::duration answer_wait) {
    auto s = weak.lock();
    if (!s) return;
    std::vector<std::shared_ptr<paused_dial>> woken;
    {
      std::lock_guard lock(s->mu);
      origin& o = s->origins[key];
      --o.lent;
      if (taken_back) o.pacer.served(answer_wait, clock::now());
      s->pace(s, key, o, woken);
      s->forget_if_empty(key);
    }
    for (auto& p : woken) p->wake.notify();
  };
}

void origin_pool::put(std::unique_ptr<http1::connection> conn) {
  conn->reused = true;
  // Counted back in once it has been handed on, so that the pacer sees the waiter it served
  // gone and the connection still at work, not a moment with neither.
  auto returned = std::exchange(conn->on_return, nullptr);
  const auto answer_wait = conn->answer_wait;
  // Back to the loop it belongs to, whose requests alone it serves.
  const auto& loop = loops_[conn->loop < loops_.size() ? conn->loop : 0];
  std::shared_ptr<http1_waiter> woken;
  {
    std::lock_guard lock(loop->mu);
    woken = loop->hand_on(loop, std::move(conn));
  }
  if (returned) returned(true, answer_wait);
  if (woken) woken->done.set();
}

asio::awaitable<void> origin_pool::dial_for_waiters(std::shared_ptr<state> s, dial_function dial,
                                                    request_facts f) {
  dial_progress progress;
  const bool turn = co_await wait_turn(s, f.pool_key, progress);
  if (!turn) co_return;  // dropped: counted out already
  dial_hooks hooks;
  hooks.still_wanted = [&] {
    std::vector<std::shared_ptr<paused_dial>> woken;
    {
      std::lock_guard lock(s->mu);
      if (!progress.dropped) progress.dropped = !s->dial_wanted(f.pool_key, woken);
    }
    for (auto& p : woken) p->wake.notify();
    return !progress.dropped;
  };
  // The round trip tells the paused dials what a request costs: through a long one, more of
  // them go at once.
  hooks.before_handshake = [&](std::chrono::steady_clock::duration round_trip) {
    std::vector<std::shared_ptr<paused_dial>> woken;
    {
      std::lock_guard lock(s->mu);
      auto& o = s->origins[f.pool_key];
      o.pacer.connected(round_trip);
      s->pace(s, f.pool_key, o, woken);
    }
    for (auto& p : woken) p->wake.notify();
    return hooks.still_wanted();
  };
  auto o = co_await dial(f, hooks);
  auto conn = o ? as_http1(std::move(o.value()), f.pool_key)
                : result<std::unique_ptr<http1::connection>>(std::move(o).err());
  if (conn) conn.value()->loop = s->loop;

  std::shared_ptr<http1_waiter> woken;
  std::vector<std::shared_ptr<paused_dial>> paced;
  {
    std::lock_guard lock(s->mu);
    auto& origin = s->origins[f.pool_key];
    if (progress.opening) {
      --origin.opening;
      const auto now = state::clock::now();
      if (conn) origin.pacer.opened(now - progress.opening_since, now);
    }
    if (!progress.dropped) {
      --origin.dials;
      if (conn) {
        woken = s->hand_on(s, std::move(conn.value()));
      } else if (!origin.waiting.empty()) {
        woken = origin.waiting.front();
        origin.waiting.pop_front();
        woken->err = std::move(conn).err();
      }
    } else if (conn) {
      conn.value()->stream().close();
    }
    s->pace(s, f.pool_key, origin, paced);
    s->forget_if_empty(f.pool_key);
  }
  for (auto& p : paced) p->wake.notify();
  if (woken) woken->done.set();
}

asio::awaitable<bool> origin_pool::wait_turn(std::shared_ptr<state> s, std::string key,
                                             dial_progress& progress) {
  std::shared_ptr<paused_dial> paused;
  std::vector<std::shared_ptr<paused_dial>> woken;
  {
    std::lock_guard lock(s->mu);
    auto& o = s->origins[key];
    const auto now = state::clock::now();
    if (progress.dropped || !s->dial_wanted(key, woken)) {
      progress.dropped = true;
    } else if (o.paused.empty() &&
               o.pacer.worth_opening(o.waiting.size(), o.lent, o.opening, now)) {
      o.pacer.started(now, o.lent + o.opening == 0);
      ++o.opening;
      progress.opening = true;
      progress.opening_since = now;
    } else {
      paused = std::make_shared<paused_dial>(s->executor);
      o.paused.push_back(paused);
      s->pace(s, key, o, woken);  // arms the timer that asks again
    }
  }
  for (auto& p : woken) p->wake.notify();
  while (paused) {
    co_await paused->wake.wait();
    std::lock_guard lock(s->mu);
    if (!paused->decided) continue;  // a stale wake-up
    if (paused->go_on) {
      progress.opening = true;
      progress.opening_since = state::clock::now();
    } else {
      progress.dropped = true;
    }
    paused.reset();
  }
  co_return !progress.dropped;
}

}  // namespace fanfetch::http

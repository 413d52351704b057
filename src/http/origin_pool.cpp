#include "http/origin_pool.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/client_error.hpp"
#include "http/dial_pacer.hpp"
#include "net/signal.hpp"

namespace fanfetch::http {

// The dial that the first requests to an "https" origin wait for.
struct origin_pool::pending_dial {
  explicit pending_dial(const asio::any_io_executor& ex) : done(ex) {}
  net::latch done;
  // Set under the mutex before `done`: the HTTP/2 connection the dial opened, or whether it
  // brought HTTP/1.1; neither when it failed.
  std::shared_ptr<h2::connection> conn;
  bool http1 = false;
};

// A request to an HTTP/1.1 origin that found no idle connection: it waits for a dial's
// connection, or for one given back.
struct origin_pool::http1_waiter {
  http1_waiter(const asio::any_io_executor& ex, bool takes_reused)
      : done(ex), takes_reused(takes_reused) {}
  net::latch done;
  // A request sent again because a pooled connection was dead takes only a new one.
  const bool takes_reused;
  // Set under the mutex before `done`: the connection, or the error of the dial that served.
  std::unique_ptr<http1::connection> conn;
  std::optional<error> err;
  std::chrono::steady_clock::time_point handed_at{};
};

// A dial for waiters that waits for the pacer's word before it begins.
struct origin_pool::paused_dial {
  explicit paused_dial(const asio::any_io_executor& ex) : wake(ex) {}
  net::signal wake;
  // Set under the mutex before `wake`: whether it goes on, once that is decided.
  bool decided = false;
  bool go_on = false;
};

// Where a dial for waiters stands, kept in its coroutine's frame and touched under the mutex.
struct origin_pool::dial_progress {
  bool dropped = false;  // no waiter needs it: it has been counted out of the origin's dials
  bool opening = false;  // it is under way
  std::chrono::steady_clock::time_point opening_since{};
};

// What the idle timer's handler reaches: it may run on any of the loop's threads, and after
// the pool is gone (it holds this weakly), so the state lives apart from the pool object.
struct origin_pool::state {
  using clock = std::chrono::steady_clock;
  // Every idle connection, oldest first. All stay idle for the same time, so this is also the
  // order in which they expire, and the one to close when the total is reached is the first.
  using idle_list = std::list<std::unique_ptr<http1::connection>>;

  struct origin {
    bool speaks_http1 = false;  // an "https" origin whose server chose HTTP/1.1 by ALPN
    std::shared_ptr<pending_dial> dialing;
    std::vector<std::shared_ptr<h2::connection>> shared;
    std::deque<idle_list::iterator> idle;  // this origin's idle connections, oldest first
    // HTTP/1.1 requests waiting for a connection, oldest first, and the dials on their behalf
    // in flight: never fewer dials than waiters, so that each waiter is served.
    std::deque<std::shared_ptr<http1_waiter>> waiting;
    std::size_t dials = 0;
    // Their handshakes: the connections lent out and those opening, the dials that wait to
    // begin theirs (oldest first), and what decides when they may.
    std::size_t lent = 0;
    std::size_t opening = 0;
    std::deque<std::shared_ptr<paused_dial>> paused;
    dial_pacer pacer;
    std::unique_ptr<asio::steady_timer> pacing_timer;  // asks the paused dials again
    bool pacing_armed = false;
    // What its HTTP/2 connections learned of its server, for the next ones.
    std::shared_ptr<h2::server_memory> h2_memory;

    bool knows_nothing() const {
      return !speaks_http1 && !dialing && shared.empty() && idle.empty() && waiting.empty() &&
             dials == 0 && lent == 0 && opening == 0 && paused.empty() &&
             (!h2_memory || !h2_memory->knows_something());
    }
  };

  // What acquire does next, decided under the mutex.
  struct choice {
    std::optional<lease> ready;
    std::shared_ptr<pending_dial> wait_for;  // another request's dial
    std::shared_ptr<pending_dial> leading;   // this request's dial, which others wait for
    std::shared_ptr<http1_waiter> waiter;    // this request waits for an HTTP/1.1 connection
    bool dial_plain = false;                 // this request dials a plain connection of its own
  };

  state(asio::any_io_executor ex, idle_settings s) : settings(s), executor(ex), timer(ex) {}

  // All with mu held.
  choice choose(const std::shared_ptr<state>& self, const request_facts& f, reuse r,
                const asio::any_io_executor& ex);
  std::shared_ptr<h2::connection> usable_h2(origin& o);
  void settle(const std::string& key, const std::shared_ptr<pending_dial>& leading,
              std::shared_ptr<h2::connection> conn, bool http1);
  std::unique_ptr<http1::connection> take_idle(origin& o);
  void keep_idle(std::unique_ptr<http1::connection> conn, clock::time_point now);
  // A connection free for another request: to the oldest waiter that takes it, or kept idle.
  // Returns the waiter to wake once the mutex is released.
  std::shared_ptr<http1_waiter> hand_on(const std::shared_ptr<state>& self,
                                        std::unique_ptr<http1::connection> conn);
  // Whether a dial for the origin's waiters is still of use; when not, it is counted out.
  // Paused dials are counted out first: they have spent the least.
  bool dial_wanted(const std::string& key, std::vector<std::shared_ptr<paused_dial>>& woken);
  // Decides what it can for the paused dials: those no waiter needs are dropped, and as many
  // go on as the pacer finds worth it. The decided ones go into `woken`.
  void pace(const std::shared_ptr<state>& self, const std::string& key, origin& o,
            std::vector<std::shared_ptr<paused_dial>>& woken);
  // Drops paused dials while there are more dials than waiters.
  void drop_unneeded_paused(origin& o, std::vector<std::shared_ptr<paused_dial>>& woken);
  // Counts the connection as lent out of the origin until it comes back or ends.
  void lend(const std::shared_ptr<state>& self, origin& o, http1::connection& conn);
  void drop_oldest_idle();
  void drop_expired(clock::time_point now);
  void forget_if_empty(const std::string& key);
  std::shared_ptr<h2::server_memory> h2_memory_of(const std::string& key);
  void arm(const std::shared_ptr<state>& self, clock::time_point when);

  idle_settings settings;
  asio::any_io_executor executor;  // where dials for waiters run
  mutable std::mutex mu;
  std::unordered_map<std::string, origin> origins;  // only those it knows something of
  idle_list idle;
  asio::steady_timer timer;
  bool armed = false;
};

origin_pool::state::choice origin_pool::state::choose(const std::shared_ptr<state>& self,
                                                      const request_facts& f, reuse r,
                                                      const asio::any_io_executor& ex) {
  drop_expired(clock::now());
  origin& o = origins[f.pool_key];
  choice c;
  if (auto conn = usable_h2(o)) {
    c.ready = lease{std::move(conn)};
  } else if (!f.https() || o.speaks_http1) {
    if (r == reuse::idle_or_new) {
      if (auto conn = take_idle(o)) {
        if (f.https()) lend(self, o, *conn);
        c.ready = lease{std::move(conn)};
      }
    }
    // A plain connection costs about as little to dial as to wait for: the request dials its
    // own. Over TLS, the handshake costs far more than a connection given back a moment later.
    if (!c.ready && !f.https()) {
      c.dial_plain = true;
    } else if (!c.ready) {
      c.waiter = std::make_shared<http1_waiter>(ex, r == reuse::idle_or_new);
      o.waiting.push_back(c.waiter);
      ++o.dials;
    }
  } else if (o.dialing) {
    c.wait_for = o.dialing;
  } else {
    o.dialing = std::make_shared<pending_dial>(ex);
    c.leading = o.dialing;
  }
  forget_if_empty(f.pool_key);
  return c;
}

std::shared_ptr<h2::connection> origin_pool::state::usable_h2(origin& o) {
  std::erase_if(o.shared, [](const std::shared_ptr<h2::connection>& c) { return !c->usable(); });
  return o.shared.empty() ? nullptr : o.shared.front();
}

// Records what a dial found, and hands it to the requests that waited for it.
void origin_pool::state::settle(const std::string& key,
                                const std::shared_ptr<pending_dial>& leading,
                                std::shared_ptr<h2::connection> conn, bool http1) {
  origin& o = origins[key];
  if (conn) {
    // The origin may have been forgotten while the dial ran: what the connection learns is
    // kept for the next ones all the same.
    if (!o.h2_memory) o.h2_memory = conn->memory();
    o.shared.push_back(conn);
  }
  if (http1) o.speaks_http1 = true;
  if (leading) {
    leading->conn = std::move(conn);
    leading->http1 = http1;
    if (o.dialing == leading) o.dialing.reset();
  }
  forget_if_empty(key);
}

std::unique_ptr<http1::connection> origin_pool::state::take_idle(origin& o) {
  if (o.idle.empty()) return nullptr;
  const auto it = o.idle.back();
  o.idle.pop_back();
  auto conn = std::move(*it);
  idle.erase(it);
  return conn;
}

void origin_pool::state::keep_idle(std::unique_ptr<http1::connection> conn, clock::time_point now) {
  drop_expired(now);
  const std::string& key = conn->pool_key();
  if (auto it = origins.find(key);
      it != origins.end() && it->second.idle.size() >= settings.max_idle_per_host) {
    conn->stream().close();
    return;
  }
  if (idle.size() >= settings.max_idle_total) drop_oldest_idle();
  if (idle.size() >= settings.max_idle_total) {
    conn->stream().close();
    return;
  }
  origin& o = origins[key];
  o.idle.push_back(idle.insert(idle.end(), std::move(conn)));
}

std::shared_ptr<origin_pool::http1_waiter> origin_pool::state::hand_on(
    const std::shared_ptr<state>& self, std::unique_ptr<http1::connection> conn) {
  const auto now = clock::now();
  if (auto it = origins.find(conn->pool_key()); it != origins.end()) {
    auto& waiting = it->second.waiting;
    const bool reused = conn->reused;
    const auto w = std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) {
      return w->takes_reused || !reused;
    });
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

void origin_pool::state::pace(const std::shared_ptr<state>& self, const std::string& key,
                              origin& o, std::vector<std::shared_ptr<paused_dial>>& woken) {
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
  conn.on_return = [weak = std::weak_ptr<state>(self),
                    key = conn.pool_key()](bool taken_back, clock::duration answer_wait) {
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

void origin_pool::state::drop_oldest_idle() {
  if (idle.empty()) return;
  const std::string key = idle.front()->pool_key();
  origin& o = origins[key];
  o.idle.pop_front();  // the oldest of all is the oldest of its origin
  idle.front()->stream().close();
  idle.pop_front();
  forget_if_empty(key);
}

void origin_pool::state::drop_expired(clock::time_point now) {
  while (!idle.empty() && now - idle.front()->idle_since >= settings.idle_timeout) {
    drop_oldest_idle();
  }
}

void origin_pool::state::forget_if_empty(const std::string& key) {
  if (auto it = origins.find(key); it != origins.end() && it->second.knows_nothing()) {
    origins.erase(it);
  }
}

std::shared_ptr<h2::server_memory> origin_pool::state::h2_memory_of(const std::string& key) {
  origin& o = origins[key];
  if (!o.h2_memory) o.h2_memory = std::make_shared<h2::server_memory>();
  return o.h2_memory;  // the dial's settle forgets the origin if it still knows nothing
}

void origin_pool::state::arm(const std::shared_ptr<state>& self, clock::time_point when) {
  armed = true;
  timer.expires_at(when);
  timer.async_wait([weak = std::weak_ptr<state>(self)](std::error_code ec) {
    if (ec) return;  // cancelled: the pool is going away
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    s->armed = false;
    s->drop_expired(clock::now());
    if (!s->idle.empty()) s->arm(s, s->idle.front()->idle_since + s->settings.idle_timeout);
  });
}

origin_pool::origin_pool(asio::any_io_executor ex, idle_settings idle, h2::settings h2,
                         dial_function dial)
    : state_(std::make_shared<state>(std::move(ex), idle)),
      h2_settings_(std::move(h2)),
      dial_(std::move(dial)) {}

origin_pool::~origin_pool() {
  close_all();
}

asio::awaitable<result<lease>> origin_pool::acquire(const request_facts& f, reuse r) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    state::choice c;
    {
      std::lock_guard lock(state_->mu);
      c = state_->choose(state_, f, r, ex);
    }
    if (c.ready) co_return std::move(*c.ready);
    if (c.dial_plain) {
      auto o = co_await dial_(f, {});
      if (!o) co_return std::move(o).err();
      co_return lease{std::make_unique<http1::connection>(std::move(o->stream), f.pool_key)};
    }
    if (c.waiter) {
      asio::co_spawn(state_->executor, dial_for_waiters(state_, dial_, f), asio::detached);
      co_await c.waiter->done.wait();
      std::unique_ptr<http1::connection> conn;
      std::optional<error> err;
      {
        std::lock_guard lock(state_->mu);
        conn = std::move(c.waiter->conn);
        err = std::move(c.waiter->err);
        if (conn) {
          state_->origins[f.pool_key].pacer.lagged(state::clock::now() - c.waiter->handed_at);
        }
      }
      if (conn) co_return lease{std::move(conn)};
      co_return std::move(*err);
    }
    if (!c.wait_for) co_return co_await dial(f, std::move(c.leading));

    co_await c.wait_for->done.wait();
    std::shared_ptr<h2::connection> conn;
    bool http1 = false;
    {
      std::lock_guard lock(state_->mu);
      conn = c.wait_for->conn;
      http1 = c.wait_for->http1;
    }
    // A connection that has taken as many requests as its server processes on one leaves the
    // rest to the next dial, which they share. HTTP/1.1: as any request to such an origin.
    const bool spent = conn && conn->budget_spent();
    if (spent || http1) continue;
    if (conn) co_return lease{std::move(conn)};
    // A failed dial: this request dials on its own and reports its own error.
    co_return co_await dial(f, nullptr);
  }
}

asio::awaitable<result<lease>> origin_pool::dial(const request_facts& f,
                                                 std::shared_ptr<pending_dial> leading) {
  // Every way out settles the dial, so that the requests waiting for it go on.
  const auto settle = [&](std::shared_ptr<h2::connection> conn, bool http1) {
    {
      std::lock_guard lock(state_->mu);
      state_->settle(f.pool_key, leading, std::move(conn), http1);
    }
    if (leading) leading->done.set();
  };

  auto o = co_await dial_(f, {});
  if (!o) {
    settle(nullptr, false);
    co_return std::move(o).err();
  }
  if (o->alpn == "h2") {
    // Not waiting for the server's SETTINGS: this request and those that waited for the dial
    // go out with our preface, a round trip sooner. A peer that turns out not to speak HTTP/2
    // fails them with the words a wait would have failed the dial with.
    std::shared_ptr<h2::server_memory> memory;
    {
      std::lock_guard lock(state_->mu);
      memory = state_->h2_memory_of(f.pool_key);
    }
    auto opened = h2::connection::start(co_await asio::this_coro::executor, std::move(o->stream),
                                        h2_settings_, std::move(memory));
    if (!opened) {
      settle(nullptr, false);
      co_return std::move(opened).err();
    }
    settle(opened.value(), false);
    co_return lease{std::move(opened.value())};
  }
  if (!o->alpn.empty() && o->alpn != "http/1.1") {
    o->stream->close();
    settle(nullptr, false);
    co_return unsupported_application_protocol(o->alpn);
  }
  settle(nullptr, f.https());
  co_return lease{std::make_unique<http1::connection>(std::move(o->stream), f.pool_key)};
}

void origin_pool::put(std::unique_ptr<http1::connection> conn) {
  conn->reused = true;
  // Counted back in once it has been handed on, so that the pacer sees the waiter it served
  // gone and the connection still at work, not a moment with neither.
  auto returned = std::exchange(conn->on_return, nullptr);
  const auto answer_wait = conn->answer_wait;
  std::shared_ptr<http1_waiter> woken;
  {
    std::lock_guard lock(state_->mu);
    woken = state_->hand_on(state_, std::move(conn));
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
  // An origin known to speak HTTP/1.1 that now chooses another protocol is refused rather
  // than spoken to in one its requests were not made for.
  result<std::unique_ptr<http1::connection>> conn = dial_dropped();
  if (!o) {
    conn = std::move(o).err();
  } else if (!o->alpn.empty() && o->alpn != "http/1.1") {
    o->stream->close();
    conn = unsupported_application_protocol(o->alpn);
  } else {
    conn = std::make_unique<http1::connection>(std::move(o->stream), f.pool_key);
  }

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

std::size_t origin_pool::idle_count() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
}

void origin_pool::close_all() {
  std::vector<std::shared_ptr<h2::connection>> shared;
  {
    std::lock_guard lock(state_->mu);
    state_->timer.cancel();
    state_->armed = false;  // the next connection kept arms it again
    for (auto& conn : state_->idle) conn->stream().close();
    state_->idle.clear();
    for (auto& [key, o] : state_->origins) {
      o.idle.clear();
      for (auto& c : o.shared) shared.push_back(std::move(c));
      o.shared.clear();
    }
    std::erase_if(state_->origins, [](const auto& entry) { return entry.second.knows_nothing(); });
  }
  // Closed outside the mutex: a connection's end wakes the requests on it.
  for (auto& c : shared) c->close();
}

}  // namespace fanfetch::http

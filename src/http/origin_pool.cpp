#include "http/origin_pool.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <string>
#include <vector>

#include "http/client_error.hpp"
#include "http/origin_pool_state.hpp"

namespace fanfetch::http {
namespace {

// The round trip of a connection just opened: the system's estimate for the socket below
// (to the proxy, through a tunnel), else the time the TLS handshake's first exchange took.
std::chrono::steady_clock::duration round_trip_of(net::stream& s) {
  if (auto link = s.link_round_trip()) return *link;
  return s.round_trip().value_or(std::chrono::steady_clock::duration{});
}

}  // namespace

origin_pool::choice origin_pool::shared_state::choose(const request_facts& f,
                                                      const asio::any_io_executor& ex,
                                                      bool may_open_more) {
  origin& o = origins[f.pool_key];
  choice c;
  if (place_on_h2(o, c, ex, may_open_more)) {
    // placed: on a shared connection, or with the one being opened
  } else if (o.speaks_http1) {
    c.http1 = true;
    c.link = o.link;
  } else if (o.dialing) {
    c.wait_for = o.dialing;
  } else {
    o.dialing = std::make_shared<pending_dial>(ex);
    c.leading = o.dialing;
  }
  forget_if_empty(f.pool_key);
  return c;
}

origin_pool::choice origin_pool::state::choose_http1(const std::shared_ptr<state>& self,
                                                     const request_facts& f, reuse r,
                                                     const asio::any_io_executor& ex,
                                                     const h2_link& link) {
  drop_expired(clock::now());
  origin& o = origins[f.pool_key];
  if (!o.pacer_told && link.round_trip.count() > 0) {
    o.pacer.connected(link.round_trip);
    o.pacer.opened(link.open_time, clock::now());
    o.pacer_told = true;
  }
  choice c;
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
  forget_if_empty(f.pool_key);
  return c;
}

bool origin_pool::shared_state::place_on_h2(origin& o, choice& c,
                                            const asio::any_io_executor& ex,
                                            bool may_open_more) {
  std::erase_if(o.shared, [](const std::shared_ptr<h2::connection>& c) { return !c->usable(); });
  if (o.shared.empty()) return false;
  std::vector<h2_load> loads;
  loads.reserve(o.shared.size());
  for (const auto& conn : o.shared) loads.push_back({conn->open_streams(), conn->stream_limit()});
  std::vector<h2_opening> opening;
  const auto now = clock::now();
  for (const auto& d : o.extra_h2) {
    const auto took = now - d.since;
    opening.push_back({d.waiters,
                       took < o.link.open_time ? o.link.open_time - took : clock::duration{},
                       loads.front().limit});
  }
  auto where = place_h2_request(loads, opening, o.link);
  if (where.where == h2_placement::open_another && !may_open_more) {
    // The least loaded open one.
    where = place_h2_request(loads, opening, h2_link{o.link.round_trip, {}});
  }
  switch (where.where) {
    case h2_placement::connection:
      c.ready = lease{o.shared[where.index]};
      break;
    case h2_placement::opening:
      ++o.extra_h2[where.index].waiters;
      c.wait_for = o.extra_h2[where.index].dial;
      c.extra = true;
      break;
    case h2_placement::open_another:
      o.extra_h2.push_back({std::make_shared<pending_dial>(ex), 0, now});
      c.leading = o.extra_h2.back().dial;
      c.extra = true;
      break;
  }
  return true;
}

// Records what a dial found, and hands it to the requests that waited for it.
void origin_pool::shared_state::settle(const std::string& key,
                                       const std::shared_ptr<pending_dial>& leading,
                                       std::shared_ptr<h2::connection> conn, bool http1,
                                       std::optional<h2_link> link) {
  origin& o = origins[key];
  if (link) o.link = *link;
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
    std::erase_if(o.extra_h2, [&](const extra_h2_dial& d) { return d.dial == leading; });
  }
  forget_if_empty(key);
}

void origin_pool::shared_state::forget_if_empty(const std::string& key) {
  if (auto it = origins.find(key); it != origins.end() && it->second.knows_nothing()) {
    origins.erase(it);
  }
}

std::shared_ptr<h2::server_memory> origin_pool::shared_state::h2_memory_of(const std::string& key) {
  origin& o = origins[key];
  if (!o.h2_memory) o.h2_memory = std::make_shared<h2::server_memory>();
  return o.h2_memory;  // the dial's settle forgets the origin if it still knows nothing
}

namespace {
// One more in `count` unless that makes more than `limit`.
bool take_one(std::atomic<std::size_t>& count, std::size_t limit) {
  std::size_t n = count.load(std::memory_order_relaxed);
  do {
    if (n >= limit) return false;
  } while (!count.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}
}  // namespace

bool origin_pool::idle_budget::reserve(std::atomic<std::size_t>& destination) {
  if (!take_one(destination, settings.max_idle_per_host)) return false;
  if (take_one(total, settings.max_idle_total)) return true;
  destination.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void origin_pool::idle_budget::release(std::atomic<std::size_t>& destination) {
  destination.fetch_sub(1, std::memory_order_relaxed);
  total.fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<std::atomic<std::size_t>> origin_pool::idle_budget::count_of(
    const std::string& key) {
  std::lock_guard lock(mu);
  auto& weak = destinations[key];
  if (auto count = weak.lock()) return count;
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  weak = count;
  // The counts of destinations no loop knows any more go once the map has doubled, so that
  // it stays within twice the destinations known.
  if (destinations.size() >= 2 * swept_at + 16) {
    std::erase_if(destinations, [](const auto& entry) { return entry.second.expired(); });
    swept_at = destinations.size();
  }
  return count;
}

std::unique_ptr<http1::connection> origin_pool::state::take_idle(origin& o) {
  if (o.idle.empty()) return nullptr;
  const auto it = o.idle.back();
  o.idle.pop_back();
  auto conn = std::move(*it);
  idle.erase(it);
  budget->release(*o.idle_everywhere);
  return conn;
}

void origin_pool::state::keep_idle(std::unique_ptr<http1::connection> conn, clock::time_point now) {
  drop_expired(now);
  const std::string key = conn->pool_key();
  auto count = origins[key].idle_everywhere;
  if (!count) count = origins[key].idle_everywhere = budget->count_of(key);
  bool room = budget->reserve(*count);
  // The total reached: this loop's oldest idle connection makes room, as the one that would
  // expire first. Another loop's is not this loop's to close.
  if (!room && count->load(std::memory_order_relaxed) < settings.max_idle_per_host &&
      !idle.empty()) {
    drop_oldest_idle();
    room = budget->reserve(*count);
  }
  if (!room) {
    conn->stream().close();
    forget_if_empty(key);
    return;
  }
  origin& o = origins[key];  // looked up again: dropping the oldest may have forgotten it
  if (!o.idle_everywhere) o.idle_everywhere = std::move(count);
  o.idle.push_back(idle.insert(idle.end(), std::move(conn)));
}

void origin_pool::state::drop_oldest_idle() {
  if (idle.empty()) return;
  const std::string key = idle.front()->pool_key();
  origin& o = origins[key];
  o.idle.pop_front();  // the oldest of all is the oldest of its origin
  idle.front()->stream().close();
  idle.pop_front();
  budget->release(*o.idle_everywhere);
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
    : origin_pool(std::vector<asio::any_io_executor>{std::move(ex)}, idle, std::move(h2),
                  std::move(dial)) {}

origin_pool::origin_pool(std::vector<asio::any_io_executor> loops, idle_settings idle,
                         h2::settings h2, dial_function dial)
    : shared_(std::make_shared<shared_state>()),
      h2_settings_(std::move(h2)),
      dial_(std::move(dial)) {
  auto budget = std::make_shared<idle_budget>(idle);
  for (std::size_t i = 0; i < loops.size(); ++i) {
    contexts_.push_back(&asio::query(loops[i], asio::execution::context));
    loops_.push_back(std::make_shared<state>(std::move(loops[i]), i, idle, budget));
  }
}

origin_pool::~origin_pool() {
  close_all();
}

const std::shared_ptr<origin_pool::state>& origin_pool::loop_of(
    const asio::any_io_executor& ex) const {
  const asio::execution_context* context = &asio::query(ex, asio::execution::context);
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    if (contexts_[i] == context) return loops_[i];
  }
  return loops_.front();
}

asio::awaitable<result<lease>> origin_pool::acquire(const request_facts& f, reuse r) {
  const auto ex = co_await asio::this_coro::executor;
  const std::shared_ptr<state>& here = loop_of(ex);
  bool may_open_more = true;  // another HTTP/2 connection for this request
  for (;;) {
    // Plain origins never have an HTTP/2 connection (h2 comes only by ALPN): they go to this
    // loop's HTTP/1.1 connections at once.
    choice c;
    c.http1 = !f.https();
    if (!c.http1) {
      std::lock_guard lock(shared_->mu);
      c = shared_->choose(f, ex, may_open_more);
    }
    if (c.http1) {
      const h2_link link = c.link;
      std::lock_guard lock(here->mu);
      c = here->choose_http1(here, f, r, ex, link);
    }
    if (c.ready) co_return std::move(*c.ready);
    if (c.dial_plain) {
      auto o = co_await dial_(f, {});
      if (!o) co_return std::move(o).err();
      auto conn = std::make_unique<http1::connection>(std::move(o->stream), f.pool_key);
      conn->loop = here->loop;
      co_return lease{std::move(conn)};
    }
    if (c.waiter) {
      asio::co_spawn(here->executor, dial_for_waiters(here, dial_, f), asio::detached);
      co_await c.waiter->done.wait();
      std::unique_ptr<http1::connection> conn;
      std::optional<error> err;
      {
        std::lock_guard lock(here->mu);
        conn = std::move(c.waiter->conn);
        err = std::move(c.waiter->err);
        if (conn) {
          here->origins[f.pool_key].pacer.lagged(state::clock::now() - c.waiter->handed_at);
        }
      }
      if (conn) co_return lease{std::move(conn)};
      co_return std::move(*err);
    }
    if (!c.wait_for && !c.extra) co_return co_await dial(f, std::move(c.leading), here->loop);
    if (!c.wait_for) {
      // One more connection that cannot be opened leaves the request to those there are.
      auto opened = co_await dial(f, std::move(c.leading), here->loop);
      if (opened) co_return opened;
      may_open_more = false;
      continue;
    }

    co_await c.wait_for->done.wait();
    std::shared_ptr<h2::connection> conn;
    bool http1 = false;
    {
      std::lock_guard lock(shared_->mu);
      conn = c.wait_for->conn;
      http1 = c.wait_for->http1;
    }
    // A connection that has taken as many requests as its server processes on one leaves the
    // rest to the next dial, which they share. HTTP/1.1: as any request to such an origin.
    const bool spent = conn && conn->budget_spent();
    if (spent || http1) continue;
    // The requests that waited are placed among the origin's connections as they go on, the
    // one just opened among them: it need not carry them all.
    if (conn && conn->usable()) continue;
    if (conn) co_return lease{std::move(conn)};
    // One more connection that failed leaves the others to carry the requests.
    if (c.extra) {
      may_open_more = false;
      continue;
    }
    // A failed dial: this request dials on its own and reports its own error.
    co_return co_await dial(f, nullptr, here->loop);
  }
}

asio::awaitable<result<lease>> origin_pool::dial(const request_facts& f,
                                                 std::shared_ptr<pending_dial> leading,
                                                 std::size_t loop) {
  // Every way out settles the dial, so that the requests waiting for it go on.
  std::optional<h2_link> link;
  const auto settle = [&](std::shared_ptr<h2::connection> conn, bool http1) {
    {
      std::lock_guard lock(shared_->mu);
      shared_->settle(f.pool_key, leading, std::move(conn), http1, link);
    }
    if (leading) leading->done.set();
  };

  const auto began = shared_state::clock::now();
  auto o = co_await dial_(f, {});
  if (!o) {
    settle(nullptr, false);
    co_return std::move(o).err();
  }
  link = h2_link{round_trip_of(*o->stream), shared_state::clock::now() - began};
  if (o->alpn == "h2") {
    // Not waiting for the server's SETTINGS: this request and those that waited for the dial
    // go out with our preface, a round trip sooner. A peer that turns out not to speak HTTP/2
    // fails them with the words a wait would have failed the dial with.
    std::shared_ptr<h2::server_memory> memory;
    {
      std::lock_guard lock(shared_->mu);
      memory = shared_->h2_memory_of(f.pool_key);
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
  auto conn = as_http1(std::move(o.value()), f.pool_key);
  settle(nullptr, conn && f.https());
  if (!conn) co_return std::move(conn).err();
  conn.value()->loop = loop;
  co_return lease{std::move(conn.value())};
}

result<std::unique_ptr<http1::connection>> as_http1(opened_stream o, const std::string& pool_key) {
  if (!o.alpn.empty() && o.alpn != "http/1.1") {
    o.stream->close();
    return unsupported_application_protocol(o.alpn);
  }
  return std::make_unique<http1::connection>(std::move(o.stream), pool_key);
}

std::size_t origin_pool::idle_count() const {
  std::size_t n = 0;
  for (const auto& loop : loops_) {
    std::lock_guard lock(loop->mu);
    n += loop->idle.size();
  }
  return n;
}

void origin_pool::close_all() {
  for (const auto& loop : loops_) {
    std::lock_guard lock(loop->mu);
    loop->timer.cancel();
    loop->armed = false;  // the next connection kept arms it again
    while (!loop->idle.empty()) loop->drop_oldest_idle();
  }
  std::vector<std::shared_ptr<h2::connection>> shared;
  {
    std::lock_guard lock(shared_->mu);
    for (auto& [key, o] : shared_->origins) {
      for (auto& c : o.shared) shared.push_back(std::move(c));
      o.shared.clear();
    }
    std::erase_if(shared_->origins, [](const auto& entry) { return entry.second.knows_nothing(); });
  }
  // Closed outside the mutex: a connection's end wakes the requests on it.
  for (auto& c : shared) c->close();
}

}  // namespace fanfetch::http

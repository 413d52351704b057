#pragma once
// The origin pool's state, shared by the files that make up the pool: origin_pool.cpp (the
// origins, their idle connections and HTTP/2 connections, acquire) and
// origin_pool_waiting.cpp (HTTPS requests that wait for an HTTP/1.1 connection, and the dials
// made for them). Not for use outside the pool.
//
// It comes in two parts. What every event loop shares of an origin (the protocol its server
// chose, the dial the first requests wait for, its HTTP/2 connections) is in `shared_state`,
// under one mutex. The HTTP/1.1 connections, whose sockets stay on the loop that made them,
// are in a `state` per loop: its idle connections, the requests that wait for one and the
// dials made for them. Each loop's mutex is taken by that loop's thread alone in the program
// (tests reach it from theirs too). The idle limits hold across loops through `idle_budget`.

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/dial_pacer.hpp"
#include "http/h2_placement.hpp"
#include "http/origin_pool.hpp"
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

// What acquire does next, decided under the mutexes.
struct origin_pool::choice {
  std::optional<lease> ready;
  std::shared_ptr<pending_dial> wait_for;  // another request's dial
  std::shared_ptr<pending_dial> leading;   // this request's dial, which others wait for
  bool extra = false;  // that dial is for one more HTTP/2 connection beside the shared ones
  std::shared_ptr<http1_waiter> waiter;    // this request waits for an HTTP/1.1 connection
  bool dial_plain = false;                 // this request dials a plain connection of its own
  bool http1 = false;                      // the shared state sends it the HTTP/1.1 way
  h2_link link;  // with `http1`: what the origin's first dial showed of its link
};

// One loop's HTTP/1.1 connections and waiters. What the idle timer's handler reaches: it may
// run after the pool is gone (it holds this weakly), so the state lives apart from the pool
// object.
struct origin_pool::state {
  using clock = std::chrono::steady_clock;
  // Every idle connection, oldest first. All stay idle for the same time, so this is also the
  // order in which they expire, and the one to close when the total is reached is the first.
  using idle_list = std::list<std::unique_ptr<http1::connection>>;

  struct origin {
    std::deque<idle_list::iterator> idle;  // this origin's idle connections, oldest first
    // How many the origin has idle on every loop, held while it is known here.
    std::shared_ptr<std::atomic<std::size_t>> idle_everywhere;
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
    bool pacer_told = false;  // of what the origin's first dial showed
    std::unique_ptr<asio::steady_timer> pacing_timer;  // asks the paused dials again
    bool pacing_armed = false;

    bool knows_nothing() const {
      return idle.empty() && waiting.empty() && dials == 0 && lent == 0 && opening == 0 &&
             paused.empty();
    }
  };

  state(asio::any_io_executor ex, std::size_t loop, idle_settings s,
        std::shared_ptr<idle_budget> budget)
      : settings(s), executor(ex), loop(loop), budget(std::move(budget)), timer(ex) {}

  // All with mu held. `link`: what the origin's first dial showed, which paces the dials for
  // its waiting requests from the first (guessed, a long link would be taken for loopback).
  choice choose_http1(const std::shared_ptr<state>& self, const request_facts& f, reuse r,
                      const asio::any_io_executor& ex, const h2_link& link);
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
  void arm(const std::shared_ptr<state>& self, clock::time_point when);

  idle_settings settings;
  asio::any_io_executor executor;  // the loop's: where dials for waiters run
  const std::size_t loop;          // which of the pool's loops
  const std::shared_ptr<idle_budget> budget;
  mutable std::mutex mu;
  std::unordered_map<std::string, origin> origins;  // only those it knows something of
  idle_list idle;
  asio::steady_timer timer;
  bool armed = false;
};

// What every loop shares of each origin: the HTTP/2 side and the protocol its server chose.
struct origin_pool::shared_state {
  using clock = std::chrono::steady_clock;

  // One more HTTP/2 connection for an origin, being opened: the requests that wait for it.
  struct extra_h2_dial {
    std::shared_ptr<pending_dial> dial;
    std::size_t waiters = 0;
    clock::time_point since{};
  };

  struct origin {
    bool speaks_http1 = false;  // an "https" origin whose server chose HTTP/1.1 by ALPN
    std::shared_ptr<pending_dial> dialing;
    std::vector<std::shared_ptr<h2::connection>> shared;
    // More HTTP/2 connections being opened beside the shared ones (see h2_placement.hpp), and
    // what the origin's dials showed of its link.
    std::vector<extra_h2_dial> extra_h2;
    h2_link link;
    // What its HTTP/2 connections learned of its server, for the next ones.
    std::shared_ptr<h2::server_memory> h2_memory;

    bool knows_nothing() const {
      return !speaks_http1 && !dialing && extra_h2.empty() && shared.empty() &&
             (!h2_memory || !h2_memory->knows_something());
    }
  };

  // All with mu held. The HTTP/2 connection or dial for an "https" request, or that it goes
  // the HTTP/1.1 way (`choice::http1`). `may_open_more`: false once one more HTTP/2
  // connection failed to open for this request.
  choice choose(const request_facts& f, const asio::any_io_executor& ex, bool may_open_more);
  // Places the request among the origin's usable HTTP/2 connections; false when it has none.
  bool place_on_h2(origin& o, choice& c, const asio::any_io_executor& ex, bool may_open_more);
  // `link`: what the dial showed of the origin's link, when it opened a connection.
  void settle(const std::string& key, const std::shared_ptr<pending_dial>& leading,
              std::shared_ptr<h2::connection> conn, bool http1, std::optional<h2_link> link);
  void forget_if_empty(const std::string& key);
  std::shared_ptr<h2::server_memory> h2_memory_of(const std::string& key);

  mutable std::mutex mu;
  std::unordered_map<std::string, origin> origins;  // only those it knows something of
};

// The idle limits, per destination and in all, counted across loops: a connection is kept
// only once both counts have room for it, so neither limit is passed even for a moment.
struct origin_pool::idle_budget {
  explicit idle_budget(idle_settings s) : settings(s) {}

  // Counts one more idle connection of the destination, or says there is no room.
  bool reserve(std::atomic<std::size_t>& destination);
  void release(std::atomic<std::size_t>& destination);
  // The destination's count on every loop, shared by the loops that know it.
  std::shared_ptr<std::atomic<std::size_t>> count_of(const std::string& key);

  const idle_settings settings;
  std::atomic<std::size_t> total{0};
  std::mutex mu;  // for the map of counts
  std::unordered_map<std::string, std::weak_ptr<std::atomic<std::size_t>>> destinations;
  std::size_t swept_at = 0;  // the map's size when its ended counts were last dropped
};

/// A stream the server opened with HTTP/1.1 (or no choice) by ALPN, as a connection for the
/// origin; a stream on which it chose another protocol is closed and refused, as an origin's
/// requests are not sent in a protocol they were not made for.
result<std::unique_ptr<http1::connection>> as_http1(opened_stream o, const std::string& pool_key);

}  // namespace fanfetch::http

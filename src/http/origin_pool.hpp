#pragma once
// What the client knows about each origin, in one place and shared by every task: the protocol
// its server chose by ALPN once a connection has told, the one dial in flight that later
// requests wait for, the idle HTTP/1.1 connections, and the shared HTTP/2 connections. A
// request asks it for a connection and then speaks the protocol of what it got; the protocol
// halves never dial.
//
// Origins are named by a request's pool key (scheme, host, port and route): connections to the
// same key may serve each other's requests.
//
//   - An HTTP/2 connection that can take requests is shared by every request for its origin.
//     One more is opened only when the requests queued behind the server's limit on the open
//     ones would wait longer, at the link's round trip, than a new one takes to open and
//     answer (see h2_placement.hpp): on a long link with thousands of requests, not on
//     loopback, and not for a loss or a slow server.
//   - An "http" origin, or an "https" one known to choose HTTP/1.1, gets an idle connection
//     (the most recently idled one) or a new one: there is no limit on connections to one
//     origin, only on those kept idle (a few per origin, a bounded number in all, each closed
//     after a while unused, by a timer armed while any is kept). A plain one is dialed by the
//     request itself. For an "https" one the request waits for the first connection to its
//     origin that is ready: the one dialed for it, or one that another request gives back
//     meanwhile (the oldest waiter gets it). A dial whose request was served so stops before
//     its TLS handshake when no request waits for it any more; one that is done by then
//     serves the next waiter, or is kept idle.
//   - The first requests to an "https" origin whose protocol is not yet known wait for one
//     dial: its HTTP/2 connection is shared with them; when it brings HTTP/1.1 they wait as
//     above; when it fails they dial their own, each reporting its own error (dialing one
//     after another would make each wait out the failure in turn).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "h2/connection.hpp"
#include "h2/settings.hpp"
#include "http/connector.hpp"
#include "http/request_facts.hpp"
#include "http1/connection.hpp"

namespace fanfetch::http {

struct idle_settings {
  std::size_t max_idle_per_host = 2;
  std::size_t max_idle_total = 100;
  std::chrono::milliseconds idle_timeout{90000};
};

/// Opens a connection for a request: the connector in the program, a stand-in in tests. It
/// asks its hooks between its steps and stops when told no (see connector.hpp).
using dial_function =
    std::function<asio::awaitable<result<opened_stream>>(const request_facts&, dial_hooks)>;

/// A connection to send one request on: an HTTP/1.1 connection for this request alone
/// (`reused` says whether it came from the idle pool), or an HTTP/2 connection shared with
/// other requests.
using lease = std::variant<std::unique_ptr<http1::connection>, std::shared_ptr<h2::connection>>;

/// Whether an idle HTTP/1.1 connection may serve the request. A request sent again because a
/// pooled connection turned out to be closed asks for a new one: the other idle connections
/// to that server are likely to have been closed by it too.
enum class reuse { idle_or_new, new_only };

class origin_pool {
 public:
  /// Idle connections are closed by a timer on ex's event loop; HTTP/2 connections are opened
  /// with `h2`.
  origin_pool(asio::any_io_executor ex, idle_settings idle, h2::settings h2, dial_function dial);
  /// The same for requests from several event loops, one executor each: an HTTP/1.1
  /// connection serves only requests of the loop that opened it (its socket stays there), each
  /// loop closes its own idle connections, and the idle limits hold for all loops together.
  /// HTTP/2 connections and what the pool learns of an origin are shared by every loop.
  origin_pool(std::vector<asio::any_io_executor> loops, idle_settings idle, h2::settings h2,
              dial_function dial);
  ~origin_pool();
  origin_pool(const origin_pool&) = delete;
  origin_pool& operator=(const origin_pool&) = delete;

  /// A connection for the request's origin, shared, idle or new (see above); or why none could
  /// be opened. The requests that waited for an HTTP/2 dial are placed among the origin's
  /// connections once it is done. A waiter is handed the connection its dial opened even when
  /// that can no longer take requests (GOAWAY came in the meantime): its request then fails
  /// there as not processed and asks again, to share the next dial, where dialing on its own
  /// would make every waiter open a connection at once.
  asio::awaitable<result<lease>> acquire(const request_facts& f, reuse r = reuse::idle_or_new);

  /// Keeps an HTTP/1.1 connection whose answer was read to its end for reuse, or closes it
  /// when the limits are reached.
  void put(std::unique_ptr<http1::connection> conn);

  /// Idle HTTP/1.1 connections kept, for tests.
  std::size_t idle_count() const;

  /// Closes every connection kept; the unfinished streams of the HTTP/2 ones fail.
  void close_all();

 private:
  struct pending_dial;
  struct http1_waiter;
  struct paused_dial;
  struct dial_progress;
  struct choice;
  struct state;
  struct shared_state;
  struct idle_budget;

  // The state of the loop whose executor (or a strand on it) ex is; the first loop's for an
  // executor of none of them.
  const std::shared_ptr<state>& loop_of(const asio::any_io_executor& ex) const;

  // A dial of the request's own for an "https" origin whose protocol is not known: HTTP/2 is
  // shared with the requests that wait for it (`leading`), HTTP/1.1 remembered.
  // An HTTP/1.1 connection it brings belongs to `loop`.
  asio::awaitable<result<lease>> dial(const request_facts& f, std::shared_ptr<pending_dial> leading,
                                      std::size_t loop);
  // A dial for the origin's waiting HTTP/1.1 requests, on its own: it serves the oldest
  // waiter when done, whichever request started it.
  static asio::awaitable<void> dial_for_waiters(std::shared_ptr<state> s, dial_function dial,
                                                request_facts f);
  // Before such a dial begins: whether it is to, now or after a wait (http/dial_pacer decides).
  static asio::awaitable<bool> wait_turn(std::shared_ptr<state> s, std::string key,
                                         dial_progress& progress);

  // One per event loop, shared with the idle timer's handler, which may outlive this.
  std::vector<std::shared_ptr<state>> loops_;
  std::vector<const asio::execution_context*> contexts_;  // loops_[i]'s event loop
  std::shared_ptr<shared_state> shared_;
  h2::settings h2_settings_;
  dial_function dial_;
};

}  // namespace fanfetch::http

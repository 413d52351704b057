#pragma once
// One HTTP/2 client connection over a net::stream (TLS with ALPN "h2"), shared by many tasks
// at once, each task with its own stream.
//
// Threads. The protocol state is an nghttp2 session that does no I/O of its own: a reader
// coroutine feeds it the bytes it reads, a writer coroutine writes the bytes it produces. Both
// run on the connection's own strand, the only place the net::stream is touched. Tasks on other
// strands submit requests, take body bytes and cancel streams under one mutex that guards the
// session and the per-stream state; it is held for a few microseconds and never across an
// await. Waiting is done on per-stream wake-ups (see net/signal.hpp), given after the mutex has
// been released.
//
// Memory. Received DATA is kept per stream until the task reads it, and the server is told it
// may send more (WINDOW_UPDATE) only for bytes the task has taken. So a stream never holds more
// than the stream window and the connection never more than the connection window, whatever
// the body sizes and however slowly tasks read.
//
// Concurrency limit. Requests beyond the server's SETTINGS_MAX_CONCURRENT_STREAMS are queued
// inside the connection and sent as earlier streams finish; the caller never has to open
// another connection for that. Before the server's first SETTINGS frame the limit is not known:
// a connection from start() sends up to settings::early_streams requests at once, together with
// our preface (fewer when its server allowed fewer last time: see h2/server_memory.hpp), and
// holds the rest until the server's SETTINGS come. A server whose limit is
// lower refuses the excess (REFUSED_STREAM), which is sent again under its limit; one whose
// limit is 0 has each early request fail as it would have on a connection that waited (see
// stream_facts::early). open() instead waits for the server's SETTINGS (at most
// settings::settings_wait) before it hands the connection out. A limit of 0 with no stream in
// flight can never let a queued request out: those requests fail (as not processed) and the
// connection ends.
//
// Parts with their own state, which the connection holds and calls down into (they never call
// back up into it), all under its mutex:
//   stream_table          the streams by ID and the wake-ups owed to their tasks
//   window_manager        received DATA until tasks read it, the receive windows, and the
//                         PINGs that time the round trip for their growth
//
// The connection itself keeps the session, the I/O and its own ending, over files of one job
// each:
//   connection.cpp        opening, ending, and the wake-ups given after the mutex is released
//   session_callbacks.cpp the nghttp2 session: how it is made, and what its callbacks do
//   pump.cpp              the reader and the writer between the socket and the session
//   task_api.cpp          what tasks call: send a request, wait for its head, read its body
//   stream_failures.cpp   streams that fail, and the facts h2_error words their failures from

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "h2/h2_error.hpp"
#include "h2/request.hpp"
#include "h2/server_memory.hpp"
#include "h2/settings.hpp"
#include "h2/spinning_mutex.hpp"
#include "h2/stream_table.hpp"
#include "h2/window_manager.hpp"
#include "message/body.hpp"
#include "message/response_head.hpp"
#include "net/signal.hpp"
#include "net/stream.hpp"

struct nghttp2_session;

namespace fanfetch::h2 {

struct stream_state;

struct response {
  // Version 2.0, no reason phrase; of the fields only those the client acts on
  // (message::client_uses), names lower-case, in the order received.
  message::response_head head;
  std::unique_ptr<message::body> body;
};

class connection : public std::enable_shared_from_this<connection> {
  struct passkey {};

 public:
  /// Starts HTTP/2 on a connected stream and returns at once: the client preface and SETTINGS
  /// go out with the first requests, which need not wait a round trip for the server's
  /// SETTINGS. `ex` is the io_context's executor (a task's strand is accepted too: the
  /// connection then makes its strand on the strand's inner executor). Fails only when the
  /// session cannot be made; a peer that turns out not to speak HTTP/2 fails the requests sent
  /// on it, in the words open() would have failed with.
  /// `memory` is what the client learned of this server on its earlier connections, and learns
  /// on this one; none: a server never met before, whose connections learn nothing for later.
  static result<std::shared_ptr<connection>> start(asio::any_io_executor ex,
                                                   std::unique_ptr<net::stream> stream,
                                                   settings s = {},
                                                   std::shared_ptr<server_memory> memory = nullptr);

  /// start(), then waits for the server's SETTINGS (at most settings::settings_wait), so that
  /// its limits are known and the peer is known to speak HTTP/2 before the first request. Fails
  /// with the stream's read error, "EOF", or an http2 connection error when the peer does not
  /// speak HTTP/2.
  static asio::awaitable<result<std::shared_ptr<connection>>> open(
      asio::any_io_executor ex, std::unique_ptr<net::stream> stream, settings s = {});

  connection(passkey, asio::any_io_executor ex, std::unique_ptr<net::stream> stream, settings s,
             std::shared_ptr<server_memory> memory);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  /// Sends a GET on a new stream and waits for the final response head (up to five 1xx
  /// heads are skipped). The body reads the stream's DATA; reading it to the end finishes the
  /// stream, closing it before then cancels the stream. Safe to call from any thread.
  /// An error of kind unprocessed means the request was not processed by the server
  /// (refused, left out by GOAWAY, never sent): it may be sent again on another connection.
  /// `rotated`, when given, is set when the request was left out by a GOAWAY (NO_ERROR) whose
  /// last stream ID shows that the server processed other streams first: the server ended the
  /// connection in the normal course (as after a number of requests), it did not refuse this one.
  asio::awaitable<result<response>> round_trip(const request& req, bool* rotated = nullptr);

  /// Whether a new request may be sent: open, no GOAWAY received, stream IDs left, and fewer
  /// requests taken than the server processes on one connection, as far as it is known.
  /// Takes no lock (the origin pool asks for every request it hands out).
  bool usable() const { return !retired_.load(std::memory_order_acquire); }
  /// Whether it has taken as many requests as its server is known to process on one
  /// connection: those to come go to the next one. Takes no lock.
  bool budget_spent() const { return spent_.load(std::memory_order_acquire); }
  /// The event loop its reader and writer run on.
  asio::any_io_executor loop() const { return strand_.get_inner_executor(); }
  /// What it learns of its server, shared with the server's other connections.
  const std::shared_ptr<server_memory>& memory() const { return memory_; }
  /// Streams opened and not yet finished (including requests queued behind the limit). Takes
  /// no lock, as usable().
  std::size_t open_streams() const { return streams_now_.load(std::memory_order_acquire); }
  /// The server's limit on streams at once, as far as known: before its first SETTINGS, how
  /// many requests go out with our preface. Takes no lock.
  std::uint32_t stream_limit() const { return limit_now_.load(std::memory_order_acquire); }
  buffer_stats stats() const;

  /// Ends the connection now; unfinished streams fail with "http2: connection closed".
  void close();

 private:
  struct session_callbacks;
  class stream_body;
  friend struct session_callbacks;
  friend class stream_body;

  // What is to be woken once the mutex is released.
  struct wakeups {
    stream_table::wakeups streams;
    bool writer = false;
    bool ready = false;
    bool reader = false;
  };

  // connection.cpp
  void finish(ending how, error cause);  // on the strand: the connection ends, its streams fail
  void fire(wakeups w);                  // without mu_
  // With mu_ held; also brings retired_, spent_, streams_now_ and limit_now_ up to date.
  wakeups collect_wakeups();
  bool usable_locked() const;

  // session_callbacks.cpp
  result<void> start_session();

  // pump.cpp
  static asio::awaitable<void> read_loop(std::shared_ptr<connection> self);
  static asio::awaitable<void> write_loop(std::shared_ptr<connection> self);
  void end_on_failed_read(std::error_code ec);   // as the peer's close, or in the stream's words
  void end_on_failed_write(std::error_code ec);  // likewise
  std::optional<error> own_goaway_error();  // the error our own GOAWAY announced, if any
  bool session_closing() const;  // with mu_ held: the session will read no more
  bool budget_spent_locked() const;

  // task_api.cpp
  // Submits the request, or fails s; true when s went in and its task is to wait for it.
  bool submit(const std::shared_ptr<stream_state>& s, const request& req);
  std::optional<result<response>> take_head(const std::shared_ptr<stream_state>& s,
                                            bool* rotated);
  // Bytes of the body, its end or its failure; none when its task is to wait for more.
  std::optional<message::read_result> take_body(stream_state& s, std::span<char> buf);
  void close_body(stream_state& s);

  // stream_failures.cpp, with mu_ held
  void fail(stream_state& s, stream_event event, std::uint32_t close_code = 0);
  void check_stream_limit();      // fails what a limit of 0 will never let out
  void fail_queued();             // after GOAWAY: the requests not yet sent fail as left out
  // What a GOAWAY or the server's SETTINGS tell about the server, for its next connections.
  void learn_from_goaway(const goaway_facts& g);
  void learn_from_settings();
  // A stream ended: a connection that served its whole budget without being ended shows that
  // the server now takes more.
  void check_budget_outgrown();

  asio::strand<asio::any_io_executor> strand_;
  // strand_ as the streams' wake-ups take it: made once, as each conversion from the strand
  // allocates (copies share it).
  const asio::any_io_executor wake_executor_;
  std::unique_ptr<net::stream> stream_;
  const settings settings_;
  const std::shared_ptr<server_memory> memory_;
  const std::uint32_t early_streams_;  // requests sent before the server's first SETTINGS
  // Requests this connection takes in all (what its server processed on one connection last
  // time); none: no bound.
  const std::optional<std::size_t> request_budget_;

  mutable spinning_mutex mu_;
  nghttp2_session* session_ = nullptr;
  stream_table streams_;
  bool writer_waiting_ = false;
  bool reader_paused_ = false;  // the reader waits for tasks to catch up (read_ahead)
  bool peer_settings_ = false;  // the server's first SETTINGS arrived
  bool ready_given_ = false;
  bool dead_ = false;
  ending ending_ = ending::none;
  error cause_;
  std::optional<goaway_facts> goaway_;  // received
  bool no_streams_ = false;  // the server's limit of 0 left nothing in flight: ended by us
  std::optional<std::uint32_t> sent_goaway_code_;
  std::size_t completed_ = 0;  // streams answered to their end
  std::size_t submitted_ = 0;  // requests taken
  std::size_t sent_early_ = 0;  // requests that went out before the server's first SETTINGS
  // More requests went out before the server's SETTINGS than they allow at once.
  bool overran_limit_ = false;
  // Requests that came while the session was ending the connection: they fail with its end.
  std::vector<std::shared_ptr<stream_state>> held_for_end_;
  window_manager windows_;
  // usable() and budget_spent() as of the last section under mu_ that could change them (each
  // ends in collect_wakeups). Both only ever turn true: every condition behind them is for
  // good once it holds.
  std::atomic<bool> retired_{false};
  std::atomic<bool> spent_{false};
  // open_streams() and stream_limit() likewise, for the origin pool's choice among connections.
  std::atomic<std::size_t> streams_now_{0};
  std::atomic<std::uint32_t> limit_now_{0};

  net::signal writer_wake_;
  net::signal reader_wake_;
  net::latch ready_;
};

}  // namespace fanfetch::h2

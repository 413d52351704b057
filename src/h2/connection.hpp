#pragma once
// One HTTP/2 client connection over a net::stream (TLS with ALPN "h2"), shared by many tasks
// at once, each task with its own stream.
//
// Threads. The protocol state is an nghttp2 session that does no I/O of its own: a reader
// coroutine feeds it the bytes it reads, a writer coroutine writes the bytes it produces. Both
// run on the connection's own strand, the only place the net::stream is touched. Tasks on other
// strands submit requests, take body bytes and cancel streams under one mutex that guards the
// session and the per-stream state; it is held for a few microseconds and never across an
// await. Waiting is done on per-stream wake-ups (see h2/signal.hpp), given after the mutex has
// been released.
//
// Memory. Received DATA is kept per stream until the task reads it, and the server is told it
// may send more (WINDOW_UPDATE) only for bytes the task has taken. So a stream never holds more
// than the stream window and the connection never more than the connection window, whatever
// the body sizes and however slowly tasks read.
//
// Concurrency limit. Requests beyond the server's SETTINGS_MAX_CONCURRENT_STREAMS are queued
// inside the connection and sent as earlier streams finish; the caller never has to open
// another connection for that. The connection is ready for requests once the server's first
// SETTINGS frame has arrived, so the limit is known before the first request goes out; a server
// that sends no SETTINGS within settings::settings_wait is sent requests all the same. A limit
// of 0 with no stream in flight can never let a queued request out: those requests fail (as
// not processed) and the connection ends.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "h2/signal.hpp"
#include "h2/window_tuner.hpp"
#include "http/body.hpp"
#include "http1/head_parser.hpp"
#include "net/stream.hpp"

struct nghttp2_session;

namespace fanfetch::h2 {

inline constexpr std::string_view user_agent = "fanfetch/2.0";

struct settings {
  // Per-stream receive window, sent as SETTINGS_INITIAL_WINDOW_SIZE: the most a stream buffers
  // before its task starts reading.
  std::uint32_t stream_window = 1u << 20;
  // Connection receive window at the start.
  std::uint32_t connection_window = 16u << 20;
  // Ceilings of the windows on a long link (see h2/window_tuner.hpp): a stream whose task
  // reads may grow to max_stream_window, the connection to max_connection_window; these bound
  // what a connection ever buffers. Set equal to the start values, the windows stay fixed.
  std::uint32_t max_stream_window = 64u << 20;
  std::uint32_t max_connection_window = 128u << 20;
  // The fastest link the windows are sized for, in bytes per second (1 GB/s): a window grows to
  // at most this rate times the round trip, so on loopback the windows never grow.
  double max_link_rate = 1e9;
  // Shared by every connection made with (copies of) these settings: their windows' growth
  // beyond connection_window, all together. None: each connection up to its ceiling.
  std::shared_ptr<window_budget> budget = std::make_shared<window_budget>(256u << 20);
  // Limit on one response head (names + values + 32 per field, as HPACK counts them), also
  // sent as SETTINGS_MAX_HEADER_LIST_SIZE.
  std::size_t max_head_bytes = 10485760;
  // Received DATA the connection holds for its tasks before it stops reading the socket, as
  // long as none of them waits for bytes: tasks that lag behind a fast link then leave the
  // rest in TCP's buffers, not in ours, however large the windows have grown.
  std::size_t read_ahead = 4u << 20;
  // How long open() waits for the server's first SETTINGS before it lets requests out anyway:
  // as long as the TLS handshake before it may take.
  std::chrono::milliseconds settings_wait{10000};
  // A request the server provably did not process is sent again; these many tries at most
  // that the server refused (a connection rotated after serving others costs no try), with a
  // pause before each try after the third that starts at retry_pause and doubles.
  int max_tries = 10;
  std::chrono::milliseconds retry_pause{10};
};

/// One GET. The strings must outlive the call to round_trip only.
struct request {
  std::string_view scheme = "https";
  std::string_view authority{};      // the Host header value an HTTP/1.1 request would carry
  std::string_view path{};           // origin form "/path?query"
  std::string_view authorization{};  // full value ("Basic ..."), empty for none
  std::string_view referer{};        // empty for none
};

struct header_ref {
  std::string_view name, value;
};

/// The header fields of a request, in the order they are sent: ":authority", ":method",
/// ":path", ":scheme", then "authorization" (when set), "accept-encoding", "user-agent",
/// "referer" (when set).
std::vector<header_ref> request_headers(const request& r);

struct response {
  // Version 2.0, no reason phrase; of the fields only those the client acts on
  // (http1::client_uses), names lower-case, in the order received.
  http1::response_head head;
  std::unique_ptr<http::body> body;
};

/// Receive-buffer figures, for tests and diagnostics.
struct buffer_stats {
  std::size_t buffered = 0;         // body bytes received and not yet read, all streams
  std::size_t peak_buffered = 0;    // the most that ever was
  std::size_t peak_stream = 0;      // the most one stream ever held
  std::uint32_t stream_window = 0;      // the windows as now granted to a stream being read
  std::uint32_t connection_window = 0;  // and to the connection
};

class connection : public std::enable_shared_from_this<connection> {
  struct passkey {};

 public:
  /// Starts HTTP/2 on a connected stream: sends the client preface and SETTINGS, and waits for
  /// the server's SETTINGS. `ex` is the io_context's executor (a task's strand is accepted too:
  /// the connection then makes its strand on the strand's inner executor). Fails with the
  /// stream's read error, "EOF", or an http2 connection error when the peer does not speak
  /// HTTP/2.
  static asio::awaitable<result<std::shared_ptr<connection>>> open(
      asio::any_io_executor ex, std::unique_ptr<net::stream> stream, settings s = {});

  connection(passkey, asio::any_io_executor ex, std::unique_ptr<net::stream> stream,
             settings s);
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

  /// Whether a new request may be sent: open, no GOAWAY received, stream IDs left.
  bool usable() const;
  /// Streams opened and not yet finished (including requests queued behind the limit).
  std::size_t open_streams() const;
  buffer_stats stats() const;

  /// Ends the connection now; unfinished streams fail with "http2: connection closed".
  void close();

 private:
  struct stream_state;
  struct session_callbacks;
  class stream_body;
  friend struct session_callbacks;
  friend class stream_body;

  // What is to be woken once the mutex is released.
  struct wakeups {
    std::vector<std::shared_ptr<stream_state>> streams;
    bool writer = false;
    bool ready = false;
    bool reader = false;
  };
  enum class ending { none, eof, io, protocol, local };

  static asio::awaitable<void> read_loop(std::shared_ptr<connection> self);
  static asio::awaitable<void> write_loop(std::shared_ptr<connection> self);

  std::optional<error> start_session();
  std::optional<error> submit(const std::shared_ptr<stream_state>& s, const request& req);
  std::optional<result<response>> take_head(const std::shared_ptr<stream_state>& s,
                                            bool* rotated);
  asio::awaitable<http::read_result> read_body(std::shared_ptr<stream_state> s,
                                               std::span<char> buf);
  void close_body(stream_state& s);
  void finish(ending how, error cause);  // on the strand
  /// The connection error our own GOAWAY announced, if we sent one with an error code.
  std::optional<error> sent_goaway_error();

  // With mu_ held:
  stream_state* find_stream(std::int32_t id);
  bool session_closing() const;  // the session will read no more
  void sample_data(stream_state& s, std::size_t n);  // DATA arrived: time the link, maybe
  void round_trip_timed();                           // our PING's ACK arrived
  void grow_stream_window(stream_state& s);          // its task read: give it the tuned window
  void wake(stream_state& s);
  wakeups collect_wakeups();
  bool any_waiting() const;  // a task waits for a head or for body bytes
  error failure_for(stream_state& s) const;
  error stream_closed_error(stream_state& s, std::uint32_t code) const;
  error open_failure() const;
  error left_out(stream_state& s) const;  // the failure of a stream above GOAWAY's last ID
  std::size_t in_flight() const;  // streams whose HEADERS went out and that are not closed
  void check_stream_limit();  // fails what a limit of 0 will never let out
  void fail_queued();  // after GOAWAY: the requests not yet sent fail as left out

  void fire(wakeups w);  // without mu_

  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<net::stream> stream_;
  const settings settings_;

  mutable std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<stream_state>> streams_;
  std::vector<std::shared_ptr<stream_state>> to_wake_;
  bool writer_waiting_ = false;
  bool reader_paused_ = false;  // the reader waits for tasks to catch up (read_ahead)
  bool peer_settings_ = false;  // the server's first SETTINGS arrived
  bool ready_given_ = false;
  bool dead_ = false;
  ending ending_ = ending::none;
  error cause_;
  bool goaway_ = false;  // received
  bool no_streams_ = false;  // the server's limit of 0 left nothing in flight: ended by us
  std::int32_t goaway_last_ = 0;
  std::uint32_t goaway_code_ = 0;
  std::optional<std::uint32_t> sent_goaway_code_;
  std::size_t completed_ = 0;        // streams answered to their end
  std::size_t discarded_ = 0;        // DATA dropped for cancelled streams, still to be consumed
  buffer_stats stats_;
  window_tuner tuner_;
  std::uint32_t connection_window_;  // as granted to the server
  std::uint64_t borrowed_ = 0;       // taken from settings_.budget
  std::uint64_t pings_sent_ = 0;     // the PING payload that identifies our latest

  signal writer_wake_;
  signal reader_wake_;
  latch ready_;
};

}  // namespace fanfetch::h2

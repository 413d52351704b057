#pragma once
// The receive side of one HTTP/2 connection's flow control: the DATA held for tasks until they
// read it, the windows in which the server may send more, and the PINGs that time the round
// trip so that the windows can grow on a long link (h2/window_tuner.hpp decides how much).
//
// The server is told that it may send more (the session's WINDOW_UPDATE) only for bytes a task
// has taken, or that nobody will read: so a stream never holds more than its window and the
// connection never more than its window, however slowly tasks read. Beyond that, the
// connection stops reading the socket while it holds `settings::read_ahead` bytes (the
// connection asks buffer_full and buffer_drained).
//
// No lock of its own: every call is made with the connection's mutex held. It acts on the
// nghttp2 session it is handed and on the per-stream state it owns (a stream's data, window
// and sample), never on the connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "h2/byte_queue.hpp"
#include "h2/settings.hpp"
#include "h2/stream_state.hpp"
#include "h2/stream_table.hpp"
#include "h2/window_tuner.hpp"

struct nghttp2_session;

namespace fanfetch::h2 {

/// Receive-buffer figures, for tests and diagnostics.
struct buffer_stats {
  std::size_t buffered = 0;         // body bytes received and not yet read, all streams
  std::size_t peak_buffered = 0;    // the most that ever was
  std::size_t peak_stream = 0;      // the most one stream ever held
  std::uint32_t stream_window = 0;      // the windows as now granted to a stream being read
  std::uint32_t connection_window = 0;  // and to the connection
};

class window_manager {
 public:
  explicit window_manager(const settings& s);
  /// Gives back to the shared budget what the connection window took from it.
  ~window_manager();
  window_manager(const window_manager&) = delete;
  window_manager& operator=(const window_manager&) = delete;

  /// The connection's first round trip, timed before any DATA (by the TLS handshake): the
  /// connection window is sized for it at once.
  void first_round_trip_timed(nghttp2_session* session, window_tuner::clock::duration rtt);

  /// DATA arrived for `s`, one of `streams`: it is kept until its task reads it. Starts timing
  /// a round trip with a PING when the tuner asks for one.
  void receive(nghttp2_session* session, const stream_table& streams, stream_state& s,
               const std::uint8_t* data, std::size_t n);
  /// DATA arrived for a stream that nobody will read; its room in the connection window is
  /// given back by the next give_back_discarded.
  void discard(std::size_t n) { discarded_ += n; }
  /// Gives back the room of the DATA discarded so far (once per read from the socket).
  void give_back_discarded(nghttp2_session* session);

  /// A PING's ACK arrived. When it answers the PING that timed the running sample, the round
  /// trip is over: the windows grow if it showed that the connection window held the server
  /// back while `streams`' tasks kept up with their bytes.
  void ping_answered(nghttp2_session* session, const std::uint8_t* opaque,
                     const stream_table& streams);

  /// The task of `s` waits for its answer or reads it: its window follows the connection's
  /// (reading_stream_window). Only once its HEADERS went out: a WINDOW_UPDATE may not precede
  /// them.
  void grow_stream_window(nghttp2_session* session, stream_state& s);

  /// Moves up to buf.size() of the bytes held for `s` into buf; returns how many. The server
  /// may then send as many again, and the stream's window grows as for a reading task.
  /// `session` is null once the connection has ended: the server is then told nothing.
  std::size_t read(nghttp2_session* session, stream_state& s, std::span<char> buf);
  /// The body of `s` was closed: what it held unread is freed and its room in the connection
  /// window given back (`session` null as for read).
  void drop(nghttp2_session* session, stream_state& s);
  /// No stream is left: the spare blocks of received DATA are freed.
  void release_spare_blocks() { blocks_.clear(); }

  /// The connection holds read_ahead bytes or more for its tasks: reading the socket should
  /// pause, unless a task waits for bytes.
  bool buffer_full() const { return stats_.buffered >= read_ahead_; }
  /// Tasks have read down to half of read_ahead: a paused reading may go on.
  bool buffer_drained() const { return stats_.buffered < read_ahead_ / 2; }

  buffer_stats stats() const;

 private:
  void grant(nghttp2_session* session, const window_tuner::growth& grown);
  std::uint32_t reading_stream_window() const;  // a stream's window once its task reads
  // Bytes not yet read on the streams still in `streams` that received DATA in the running
  // sample.
  std::size_t sample_backlog(const stream_table& streams) const;

  const std::uint32_t stream_window_;  // as announced in our SETTINGS
  const std::size_t read_ahead_;
  const std::shared_ptr<window_budget> budget_;  // none: no shared bound
  window_tuner tuner_;
  std::uint32_t connection_window_;  // as granted to the server
  std::uint64_t borrowed_ = 0;       // taken from budget_
  std::uint64_t pings_sent_ = 0;     // the PING payload that identifies our latest
  std::size_t discarded_ = 0;        // DATA dropped for cancelled streams, still to be consumed
  buffer_stats stats_;
  // The streams that received DATA in the running sample, by ID: a PING's answer looks at
  // these only, not at every stream of the connection (thousands may be queued). Some may
  // have left the table since.
  std::vector<std::int32_t> sample_streams_;
  block_pool blocks_;  // spare blocks for the streams' received DATA
};

}  // namespace fanfetch::h2

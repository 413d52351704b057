#pragma once
// The streams of one HTTP/2 connection, by stream ID, and the wake-ups owed to their tasks.
//
// A task waits on its stream's own wake-up (stream_state::wake) outside the connection's
// mutex. Whatever changes a stream for its task marks it here with the mutex held; the marked
// streams are taken out in one batch before the mutex is released and woken after, so that a
// woken task never finds the mutex still held by the one that woke it.
//
// The table has no lock of its own: the connection's mutex guards it. It knows nothing of the
// session or of why a stream fails; the connection decides that and tells the table which
// streams leave it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "h2/stream_state.hpp"

namespace fanfetch::h2 {

class stream_table {
 public:
  /// Streams taken out of the table to be woken once the mutex is released.
  class wakeups {
   public:
    wakeups() = default;
    wakeups(wakeups&&) = default;
    wakeups& operator=(wakeups&&) = default;
    /// Keeps the batch's room for the next batch taken on this thread.
    ~wakeups() {
      if (streams_.capacity() != 0) keep_room();
    }

    /// Wakes every task taken; call without the connection's mutex.
    void notify();

   private:
    friend class stream_table;
    void keep_room();
    std::vector<std::shared_ptr<stream_state>> streams_;
  };

  /// Enters a stream under its ID, which the session has just given it.
  void add(std::shared_ptr<stream_state> s);
  /// The stream with this ID, or null when it is not (or no longer) in the table.
  stream_state* find(std::int32_t id) const;
  bool contains(std::int32_t id) const { return streams_.contains(id); }
  /// Takes the stream with this ID out of the table; null when there is none.
  std::shared_ptr<stream_state> remove(std::int32_t id);

  std::size_t size() const { return streams_.size(); }
  bool empty() const { return streams_.empty(); }
  /// Streams whose HEADERS went out: those the server counts against its concurrency limit.
  std::size_t in_flight() const;
  /// Whether a task waits for its head or for body bytes.
  bool any_waiting() const;

  /// Marks the stream's task to be woken, if it waits; at most once until it waits again.
  void wake(stream_state& s);
  /// Takes the streams marked so far, for waking after the mutex is released.
  wakeups take_wakeups();

  /// Calls `end(stream)` for every stream, marks each to be woken and empties the table.
  template <class End>
  void remove_all(End&& end) {
    for (auto& [id, s] : streams_) {
      end(*s);
      wake(*s);
    }
    streams_.clear();
  }

  /// Likewise for the streams whose HEADERS have not gone out; the others stay.
  template <class End>
  void remove_unsent(End&& end) {
    for (auto it = streams_.begin(); it != streams_.end();) {
      stream_state& s = *it->second;
      if (s.sent) {
        ++it;
        continue;
      }
      end(s);
      wake(s);
      it = streams_.erase(it);
    }
  }

 private:
  std::unordered_map<std::int32_t, std::shared_ptr<stream_state>> streams_;
  std::vector<std::shared_ptr<stream_state>> to_wake_;
};

}  // namespace fanfetch::h2

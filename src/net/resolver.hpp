#pragma once
// Name lookups through the operating system's resolver (getaddrinfo), many at once.
//
// getaddrinfo blocks its thread for as long as the DNS server takes to answer, so a lookup
// costs a thread for about one round trip and almost no CPU; a name whose server never
// answers costs it until the system resolver gives up (about 10 s with glibc's defaults). The
// resolver keeps a pool of threads that grows on demand, one per lookup in flight, up to a
// bound set high enough that such names do not take every thread from the names that answer,
// and shrinks again when the threads have been idle for a while; no thread exists before the
// first lookup. Lookups of a name already being looked up are not asked again: they wait for
// the answer of the one in flight, which is handed to each of them and then forgotten (no
// cache). A lookup that waits for a thread and that nobody wants any more is dropped unasked.

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fanfetch::net {

/// The outcome of one lookup: the addresses in the resolver's order, or why there are none.
struct lookup_answer {
  std::vector<asio::ip::address> addresses;
  /// Empty on success; otherwise the cause as shown after "lookup HOST: " ("no such host",
  /// or the system's message for other resolver failures).
  std::string reason;
};

/// A blocking lookup of one host name.
using lookup_function = std::function<lookup_answer(const std::string& host)>;

/// getaddrinfo for TCP, both families, in the order it returns the addresses.
lookup_answer system_lookup(const std::string& host);

struct resolver_settings {
  /// Lookups that may block a thread at once. Lookups are latency-bound (a thread waits for
  /// a DNS answer and uses next to no CPU), so the bound is sized for that wait, not for the
  /// cores, and for names that never answer, each of which holds its thread for the system
  /// resolver's whole time limit: see docs/architecture.md for the measurement.
  std::size_t max_threads = 4096;
  /// The stack each lookup thread reserves: getaddrinfo over files and DNS touches about
  /// 16 KiB of it; the rest is room for other name services (nsswitch.conf).
  std::size_t thread_stack = 256 * 1024;
  /// A thread that has had nothing to do for this long ends.
  std::chrono::milliseconds idle_exit{5000};
  lookup_function lookup = system_lookup;
};

/// One who waits for a lookup's answer. The resolver holds it by a weak reference: a waiter
/// that is gone no longer wants the answer, and a lookup whose waiters are all gone before a
/// thread takes it is not asked at all.
class lookup_waiter {
 public:
  virtual ~lookup_waiter() = default;
  /// Called at most once, on one of the resolver's threads (or inside resolver::lookup, when
  /// no thread can be made to look the name up); must not block.
  virtual void answered(const lookup_answer& answer) = 0;
};

class resolver {
 public:
  explicit resolver(resolver_settings settings = {});
  /// Idle threads end at once; a thread inside a lookup ends when the lookup returns. Nothing
  /// waits for them: a lookup may take as long as the system resolver likes.
  ~resolver();
  resolver(const resolver&) = delete;
  resolver& operator=(const resolver&) = delete;

  /// Looks host up, or joins the lookup of host that is in flight. The waiter is told the
  /// answer if it still exists then.
  void lookup(const std::string& host, std::weak_ptr<lookup_waiter> waiter);

  /// Threads alive now (for tests and measurements).
  std::size_t threads() const;
  /// Lookups handed to the lookup function so far (for tests: joined lookups and lookups
  /// dropped unasked do not count).
  std::size_t lookups_started() const;

 private:
  struct state;
  std::shared_ptr<state> state_;  // shared with the threads, which may outlive this object
};

}  // namespace fanfetch::net

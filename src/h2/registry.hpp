#pragma once
// The open HTTP/2 connections, shared by every task, by destination key (for example
// "https://host:443"). Many requests share one connection; a connection that received GOAWAY,
// lost its stream or ran out of stream IDs is no longer offered.
//
// First requests to a destination are coordinated: while one task dials, the others wait for
// its outcome instead of each dialing their own. Whether a destination speaks HTTP/2 is only
// known after the TLS handshake (ALPN), so the dialing task reports back one of three things
// through its ticket:
//   - offer(conn): HTTP/2; the waiters share conn.
//   - not_h2():    the server chose HTTP/1.1; the waiters dial their own connections, and later
//                  requests to this destination do not wait at all.
//   - nothing (the ticket is dropped): the dial failed; the waiters dial on their own, each
//                  reporting its own error. A later request coordinates again.
// Idle connections stay open until the server closes them (or sends GOAWAY) or the program ends.

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "h2/connection.hpp"

namespace fanfetch::h2 {

class registry {
  struct pending_dial;

 public:
  /// The right and duty to dial for a destination. Movable; dropping it without offer() or
  /// not_h2() means the dial failed.
  class dial_ticket {
   public:
    dial_ticket(dial_ticket&& other) noexcept;
    dial_ticket& operator=(dial_ticket&& other) noexcept;
    ~dial_ticket();

    /// The dial gave an HTTP/2 connection: keep it for sharing and hand it to the waiters.
    void offer(std::shared_ptr<connection> conn);
    /// The server chose HTTP/1.1: remember that for this destination.
    void not_h2();

   private:
    friend class registry;
    dial_ticket(registry* r, std::string key, std::shared_ptr<pending_dial> p);
    void resolve(std::shared_ptr<connection> conn, bool http1);

    registry* registry_ = nullptr;
    std::string key_;
    std::shared_ptr<pending_dial> pending_;
  };

  struct lookup {
    std::shared_ptr<connection> conn;  // a usable connection to send on, or null
    std::optional<dial_ticket> ticket;  // with no conn: set when the caller dials for everyone
  };

  /// A usable connection for key if one is open. Otherwise, when another task is dialing key,
  /// waits for its outcome (the connection it offered, which may have become unusable since);
  /// otherwise makes the caller the dialer (a ticket). With neither conn nor ticket the caller
  /// dials on its own: the destination speaks HTTP/1.1, or the shared dial just failed.
  asio::awaitable<lookup> acquire(const std::string& key);

  /// A usable connection for key, or null; never waits.
  std::shared_ptr<connection> find(const std::string& key);

  /// Keeps an HTTP/2 connection dialed without a ticket for sharing.
  void add(const std::string& key, std::shared_ptr<connection> conn);

  /// Whether the server for key was found to choose HTTP/1.1.
  bool known_http1(const std::string& key) const;

  /// Closes every connection; their unfinished streams fail.
  void close_all();

 private:
  std::shared_ptr<connection> find_locked(const std::string& key);  // with mu_ held

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<connection>>> open_;
  std::unordered_map<std::string, std::shared_ptr<pending_dial>> dialing_;
  std::unordered_set<std::string> http1_;
};

}  // namespace fanfetch::h2

#pragma once
// One GET to an https destination that may speak HTTP/2. The caller opens connections and h2
// never does: a sender says when this task must dial, and takes the stream the caller opened.
// It shares an open connection, or has one task dial for all the tasks that arrive together,
// and sends the request again, on the same or another connection, when the server provably
// did not process it. The caller drives it:
//
//   h2::sender send(reg, key, req, settings);
//   auto next = co_await send.start();
//   while (auto* dial = std::get_if<h2::sender::must_dial>(&next)) {
//     open a stream to the destination; when that fails, return its error (dropping *dial);
//     when the server chose HTTP/1.1, call dial->speaks_http1() and speak HTTP/1.1 on it;
//     next = co_await send.send_on(std::move(*dial), std::move(stream));
//   }
//   then `next` holds the answer or the error, or says that the destination speaks HTTP/1.1.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "h2/connection.hpp"
#include "h2/registry.hpp"
#include "h2/request.hpp"
#include "h2/settings.hpp"
#include "net/stream.hpp"

namespace fanfetch::h2 {

class sender {
 public:
  /// This task is to open a connection to the destination and hand it to send_on() when the
  /// server chose "h2". The tasks that ask for the destination meanwhile may be waiting for
  /// this dial: dropping the duty unfulfilled (the dial failed) sends them to dial on their
  /// own, each reporting its own error.
  class must_dial {
   public:
    /// The server chose HTTP/1.1: remembered for the destination when this dial was the one
    /// the others waited for, so that later requests go the HTTP/1.1 way at once.
    void speaks_http1();

   private:
    friend class sender;
    explicit must_dial(std::optional<registry::dial_ticket> ticket) : ticket_(std::move(ticket)) {}
    std::optional<registry::dial_ticket> ticket_;  // none: dialing on its own
  };

  /// The destination is known to choose HTTP/1.1; nothing was dialed.
  struct known_http1 {};

  /// What comes of a step: the answer or the final error, a dial to make, or HTTP/1.1.
  using next = std::variant<result<response>, must_dial, known_http1>;

  /// `key` names the destination ("https://host:port"); the key, the request and the settings
  /// must outlive the sender.
  sender(registry& reg, const std::string& key, const request& req, const settings& s);

  /// Sends on an open connection for the destination, after waiting for another task's dial
  /// when one is under way; or says that this task must dial, or that HTTP/1.1 is spoken.
  asio::awaitable<next> start();

  /// Starts HTTP/2 on the stream this task dialed as `dial` asked, shares the connection, and
  /// sends on it. Should the server not process the request, it goes on as start() does.
  asio::awaitable<next> send_on(must_dial dial, std::unique_ptr<net::stream> stream);

 private:
  /// The answer or the final error; none when the request is to be sent again.
  ///
  /// A request the server did not process (error kind unprocessed: REFUSED_STREAM, left out by
  /// GOAWAY, never sent) is sent again, on the same connection while it is usable (right for
  /// REFUSED_STREAM), else on the next one; retried requests take connections the way first
  /// requests do, so those that wait together share one new connection. A request left out
  /// when the server rotated a connection that had served others is sent again without limit;
  /// any other such failure counts, and after max_tries of them its error is final. A failure
  /// that leaves open whether the server processed the request (the connection was lost after
  /// it had answered others) is tried once more, as on HTTP/1.1; nothing else is.
  asio::awaitable<std::optional<result<response>>> try_on(std::shared_ptr<connection> conn);

  registry& reg_;
  const std::string& key_;
  const request& req_;
  const settings& settings_;
  int refused_ = 0;  // tries the server did not process, rotations aside
  bool resent_after_loss_ = false;
};

}  // namespace fanfetch::h2

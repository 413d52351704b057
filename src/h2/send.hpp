#pragma once
// One GET to an https destination that may speak HTTP/2: shares an open connection or dials
// (once for all the tasks that arrive together), and sends the request again, on the same or
// another connection, when the server provably did not process it.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "h2/connection.hpp"
#include "h2/registry.hpp"
#include "net/stream.hpp"

namespace fanfetch::h2 {

/// A connected, handshaken stream and whether its ALPN selected "h2".
struct dialed {
  std::unique_ptr<net::stream> stream;
  bool h2 = false;
};

/// Dials the destination (TCP + TLS offering "h2" and "http/1.1"). Its error is returned as is.
using dial_function = std::function<asio::awaitable<result<dialed>>()>;

struct sent {
  /// The HTTP/2 answer; unset when the destination speaks HTTP/1.1.
  std::optional<response> answer;
  /// With no answer: a stream this call dialed and found to speak HTTP/1.1, for the caller to
  /// send on; null when nothing was dialed (the destination is known to speak HTTP/1.1).
  std::unique_ptr<net::stream> http1_stream;
};

/// Sends req to the destination `key` ("https://host:port"). The connection is taken from reg
/// or dialed with dial and then shared through reg.
///
/// A request the server did not process (error kind unprocessed: REFUSED_STREAM, left out by
/// GOAWAY, never sent) is sent again, on the same connection while it is usable (right for
/// REFUSED_STREAM), else on the next one; retried requests take connections the way first
/// requests do, so those that wait together share one new connection. A request left out
/// when the server rotated a connection that had served others is sent again without limit;
/// any other such failure counts, and after s.max_tries of them its error is returned. A
/// failure that leaves open whether the server processed the request (the connection was
/// lost after it had answered others) is tried once more, as on HTTP/1.1; nothing else is.
asio::awaitable<result<sent>> send_request(registry& reg, const std::string& key,
                                           const request& req, const dial_function& dial,
                                           const settings& s = {});

}  // namespace fanfetch::h2

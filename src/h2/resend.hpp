#pragma once
// Whether a request that failed on an HTTP/2 connection goes out again. The caller asks its
// origin for a connection again and sends it there: the same connection while that can take
// requests (right after REFUSED_STREAM), else the next one, which the requests sent again
// together share.

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "h2/settings.hpp"

namespace fanfetch::h2 {

class resend_policy {
 public:
  /// `s` must outlive the policy.
  explicit resend_policy(const settings& s) : settings_(s) {}

  /// After a try that failed with `err` (`rotated`: left out when the server rotated a
  /// connection that had served others), whether to send the request again; pauses first when
  /// refusals have piled up.
  ///
  /// A request the server did not process (error kind unprocessed: REFUSED_STREAM, left out by
  /// GOAWAY, never sent) is always safe to send again. One left out by a rotation is sent
  /// again without limit; any other such failure counts, and after max_tries of them its error
  /// is final, so that a server that refuses everything still ends each request with its own
  /// error. A failure that leaves open whether the server processed the request (the
  /// connection was lost after it had answered others) is tried once more, as on HTTP/1.1;
  /// nothing else is.
  asio::awaitable<bool> again(const error& err, bool rotated);

 private:
  const settings& settings_;
  int refused_ = 0;  // tries the server did not process, rotations aside
  bool resent_after_loss_ = false;
};

}  // namespace fanfetch::h2

/*
 * Thin wrappers over recv, send, poll and TCP options on a raw descriptor. A failed transfer
 * returns -1 and leaves errno in err, which would_block and interrupted then classify; success
 * leaves err untouched.
 */
#include "platform/socket_io.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace fanfetch::platform {

long socket_recv(socket_handle s, void* buf, std::size_t len, int& err) {
  const ssize_t n = ::recv(s, buf, len, 0);
  if (n < 0) err = errno;
  return static_cast<long>(n);
}

long socket_send(socket_handle s, const void* buf, std::size_t len, int& err) {
  // With MSG_NOSIGNAL a send to a closed peer fails with EPIPE instead of raising SIGPIPE.
  const ssize_t n = ::send(s, buf, len, MSG_NOSIGNAL);
  if (n < 0) err = errno;
  return static_cast<long>(n);
}

bool socket_quiet(socket_handle s) {
  pollfd p{.fd = s, .events = POLLIN, .revents = 0};
  int n = 0;
  do {
    // The zero timeout returns at once; poll reports errors and hang-ups even though only POLLIN
    // is requested.
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;  // readable, ended, failed or not a socket: not quiet
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool interrupted(int err) { return err == EINTR; }

std::optional<std::chrono::microseconds> socket_round_trip(socket_handle s) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // The kernel gives tcpi_rtt in microseconds; 0 counts as no estimate.
  if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_rtt == 0) {
    return std::nullopt;
  }
  return std::chrono::microseconds(info.tcpi_rtt);
}

void set_keepalive_times(socket_handle s, std::chrono::seconds idle, std::chrono::seconds interval) {
  const int idle_s = static_cast<int>(idle.count());
  const int interval_s = static_cast<int>(interval.count());
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
}

}  // namespace fanfetch::platform

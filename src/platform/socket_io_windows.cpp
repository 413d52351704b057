#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>

#include <climits>

#include "platform/socket_io.hpp"

namespace fanfetch::platform {

long socket_recv(socket_handle s, void* buf, std::size_t len, int& err) {
  // Winsock takes the length as an int, so a longer buffer is cut to INT_MAX and the count
  // returned covers only that part.
  const int n = ::recv(s, static_cast<char*>(buf), static_cast<int>(std::min<std::size_t>(len, INT_MAX)), 0);
  if (n == SOCKET_ERROR) err = ::WSAGetLastError();
  // SOCKET_ERROR is -1, the failure value callers expect.
  return n;
}

long socket_send(socket_handle s, const void* buf, std::size_t len, int& err) {
  const int n =
      ::send(s, static_cast<const char*>(buf), static_cast<int>(std::min<std::size_t>(len, INT_MAX)), 0);
  if (n == SOCKET_ERROR) err = ::WSAGetLastError();
  return n;
}

bool socket_quiet(socket_handle s) {
  // select rather than WSAPoll, whose reports differ between Windows versions and wine.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval now{0, 0};
  return ::select(0, &readable, nullptr, nullptr, &now) == 0;
}

bool would_block(int err) { return err == WSAEWOULDBLOCK; }

bool interrupted(int err) { return err == WSAEINTR; }

std::optional<std::chrono::microseconds> socket_round_trip(socket_handle) {
  // SIO_TCP_INFO needs Windows 10 1703 and is not in every toolchain's headers: the caller
  // times the connection's set-up instead.
  return std::nullopt;
}

void set_keepalive_times(socket_handle s, std::chrono::seconds idle, std::chrono::seconds interval) {
  // The one way that every Windows version (and wine) takes; times in milliseconds.
  tcp_keepalive vals{};
  vals.onoff = 1;
  vals.keepalivetime = static_cast<ULONG>(idle.count() * 1000);
  vals.keepaliveinterval = static_cast<ULONG>(interval.count() * 1000);
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace fanfetch::platform

#pragma once
// The few socket calls made outside Asio, by the TLS stream's BIO and the connection race,
// with the platform's error codes: errno on Linux, WSAGetLastError() on Windows.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>

namespace fanfetch::platform {

using socket_handle = asio::ip::tcp::socket::native_handle_type;

/// recv and send without waiting (the socket is non-blocking) and without SIGPIPE. Return
/// the count of bytes, 0 for the peer's end (recv), or -1 with `err` set to the system's code.
long socket_recv(socket_handle s, void* buf, std::size_t len, int& err);
long socket_send(socket_handle s, const void* buf, std::size_t len, int& err);

/// Whether a read would have to wait: no bytes, no end and no error have arrived. Asks the
/// system without waiting.
bool socket_quiet(socket_handle s);

/// The call would have had to wait: try again when the socket is ready.
bool would_block(int err);
/// Interrupted by a signal: try again at once.
bool interrupted(int err);

/// The system's estimate of the connection's round trip, from its own packets (Linux:
/// TCP_INFO); none where it keeps none or cannot tell.
std::optional<std::chrono::microseconds> socket_round_trip(socket_handle s);

/// Keep-alive probes after `idle` without traffic and every `interval` after that.
void set_keepalive_times(socket_handle s, std::chrono::seconds idle, std::chrono::seconds interval);

}  // namespace fanfetch::platform

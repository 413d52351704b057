/*
 * Builds the client's SOCKS5 messages and exchanges them with the proxy over an already connected
 * stream. The CONNECT message and the credentials are checked before the first byte is written, so
 * a request that cannot be encoded fails without touching the stream. The handshake then runs
 * strictly in turn: greeting, optional password exchange, CONNECT, reply. Each step returns at the
 * first error, and one time limit covers them all.
 */
#include "proxy/socks5.hpp"

#include "platform/inet.hpp"

#include <array>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <span>

#include "net/dial_error.hpp"
#include "net/within.hpp"
#include "proxy/socks_error.hpp"

namespace fanfetch::proxy {
namespace {


constexpr std::uint8_t version = 0x05;
constexpr std::uint8_t method_none = 0x00;
constexpr std::uint8_t method_password = 0x02;
constexpr std::uint8_t no_acceptable_method = 0xff;
constexpr std::uint8_t password_version = 0x01;
constexpr std::uint8_t cmd_connect = 0x01;
constexpr std::uint8_t atyp_ipv4 = 0x01;
constexpr std::uint8_t atyp_domain = 0x03;
constexpr std::uint8_t atyp_ipv6 = 0x04;

void put(std::string& out, std::uint8_t b) { out += static_cast<char>(b); }

// Both lengths travel in a single byte, so password_message relies on this check having passed: a
// 256-byte name would be announced as length 0. An empty password is accepted, an empty user name
// is not.
result<void> check_credentials(const socks5_request& req) {
  if (!req.user) return {};
  const auto& u = *req.user;
  if (u.username.empty() || u.username.size() > 255 || u.password.size() > 255) {
    return socks_bad_credentials(req.proxy);
  }
  return {};
}

// With credentials the bytes are 05 02 00 02, offering both methods and leaving the choice to the
// proxy; without them 05 01 00.
std::string greeting(const socks5_request& req) {
  std::string out;
  put(out, version);
  if (req.user) {
    put(out, 2);
    put(out, method_none);
    put(out, method_password);
  } else {
    put(out, 1);
    put(out, method_none);
  }
  return out;
}

std::string password_message(const userinfo& u) {
  std::string out;
  put(out, password_version);
  put(out, static_cast<std::uint8_t>(u.username.size()));
  out += u.username;
  put(out, static_cast<std::uint8_t>(u.password.size()));
  out += u.password;
  return out;
}

// Reads exactly buf.size() bytes.
asio::awaitable<result<void>> read_exact(net::stream& s, std::string_view proxy,
                                         std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto [ec, n] = co_await s.read_some(asio::buffer(buf.data() + got, buf.size() - got));
    // A read may return fewer bytes than asked for, so the count moves the start of the next one.
    got += n;
    if (ec) {
      if (ec == asio::error::eof) co_return socks_eof(proxy);
      co_return socks_io(proxy, s.read_error(ec));
    }
  }
  co_return result<void>{};
}

// The buffer only points into bytes, so the string must outlive the await. The temporaries that
// handshake passes do, because each call is awaited within the same full expression.
asio::awaitable<result<void>> write(net::stream& s, std::string_view proxy,
                                    const std::string& bytes) {
  auto [ec, n] = co_await s.write_all(asio::buffer(bytes));
  if (ec) co_return socks_io(proxy, s.write_error(ec));
  co_return result<void>{};
}

asio::awaitable<result<void>> handshake(net::stream& s, const socks5_request& req,
                                        std::string connect_message) {
  const std::string_view proxy = req.proxy;
  // Each exchange's outcome is awaited into this one local, then tested: no await sits in a
  // condition (docs/coroutines.md).
  result<void> io = co_await write(s, proxy, greeting(req));
  if (!io) co_return io;

  std::array<std::uint8_t, 2> choice;
  io = co_await read_exact(s, proxy, choice);
  if (!io) co_return io;
  if (choice[0] != version) co_return socks_bad_version(proxy, choice[0]);
  if (choice[1] == no_acceptable_method) co_return socks_no_acceptable_method(proxy);
  // A proxy that picks the password method without having been offered it ends in the branch below
  // as an unexpected method. If it picks no authentication, the credentials are never sent.
  if (choice[1] == method_password && req.user) {
    io = co_await write(s, proxy, password_message(*req.user));
    if (!io) co_return io;
    std::array<std::uint8_t, 2> status;
    io = co_await read_exact(s, proxy, status);
    if (!io) co_return io;
    // Only the status counts: some servers put their SOCKS version in the first byte.
    if (status[1] != 0) co_return socks_auth_failed(proxy);
  } else if (choice[1] != method_none) {
    co_return socks_unexpected_method(proxy, choice[1]);
  }

  io = co_await write(s, proxy, connect_message);
  if (!io) co_return io;
  std::array<std::uint8_t, 4> reply;  // VER REP RSV ATYP
  io = co_await read_exact(s, proxy, reply);
  if (!io) co_return io;
  if (reply[0] != version) co_return socks_bad_version(proxy, reply[0]);
  if (reply[1] != 0) {
    co_return socks_refused(proxy, net::join_host_port(req.target_host, req.target_port),
                            reply[1]);
  }
  // The reply's length depends on its address type: 6 more bytes for IPv4, 18 for IPv6, and for a
  // name of 11 bytes 13 after its length byte.
  std::size_t rest = 2;  // BND.PORT
  if (reply[3] == atyp_ipv4) {
    rest += 4;
  } else if (reply[3] == atyp_ipv6) {
    rest += 16;
  } else if (reply[3] == atyp_domain) {
    std::array<std::uint8_t, 1> len;
    io = co_await read_exact(s, proxy, len);
    if (!io) co_return io;
    rest += len[0];
  } else {
    co_return socks_bad_address_type(proxy, reply[3]);
  }
  std::array<std::uint8_t, 2 + 255> bound;  // BND.ADDR and BND.PORT, not used
  // The unused address must still be consumed, exactly to its end: bytes left behind would be
  // taken for the target's first data.
  co_return co_await read_exact(s, proxy, std::span<std::uint8_t>(bound.data(), rest));
}

}  // namespace

result<std::string> socks5_connect_message(const socks5_request& req) {
  unsigned port = 0;
  const auto& p = req.target_port;
  const auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // Requiring ptr to reach the end rejects trailing text such as "80x", which from_chars alone
  // would read as 80.
  if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || port > 65535) {
    return socks_invalid_port(req.proxy, p);
  }

  std::string out;
  put(out, version);
  put(out, cmd_connect);
  put(out, 0);
  // The address field has no room for an IPv6 zone, so "fe80::1%eth0" is parsed as "fe80::1".
  const std::string host = req.target_host.substr(0, req.target_host.find('%'));
  std::array<unsigned char, 16> addr;
  if (inet_pton(AF_INET, host.c_str(), addr.data()) == 1) {
    put(out, atyp_ipv4);
    out.append(reinterpret_cast<const char*>(addr.data()), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), addr.data()) == 1) {
    put(out, atyp_ipv6);
    out.append(reinterpret_cast<const char*>(addr.data()), 16);
  } else {
    if (req.target_host.empty() || req.target_host.size() > 255) {
      return socks_bad_host_name(req.proxy);
    }
    put(out, atyp_domain);
    put(out, static_cast<std::uint8_t>(req.target_host.size()));
    out += req.target_host;
  }
  // High byte first: port 443 goes out as 01 bb.
  put(out, static_cast<std::uint8_t>(port >> 8));
  put(out, static_cast<std::uint8_t>(port & 0xff));
  return out;
}

// Taking req by value keeps it in this coroutine's frame, where the handshake's reference to it
// stays valid across suspensions.
asio::awaitable<result<void>> socks5_connect(net::stream& s, socks5_request req) {
  auto message = socks5_connect_message(req);
  if (!message) co_return std::move(message).err();
  if (auto checked = check_credentials(req); !checked) co_return checked;

  const auto limit = req.timeout;
  auto outcome = co_await net::within(limit, handshake(s, req, std::move(message.value())));
  // An empty outcome means the limit ran out; a failure of the handshake itself arrives inside the
  // outcome.
  if (!outcome) co_return socks_timeout(req.proxy);
  co_return std::move(*outcome);
}

}  // namespace fanfetch::proxy

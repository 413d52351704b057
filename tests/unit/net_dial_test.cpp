// net::dial against loopback listeners: a connection made at once, a refused port, and a
// listener with no room in its accept queue, where the handshake is over only once the
// client's SYN has been sent again (or never, within the time limit).
#include "net/dial.hpp"
#include "platform_texts.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <string>
#include <thread>

namespace fanfetch::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

result<tcp::socket> run_dial(asio::io_context& ioc, const std::string& port,
                             const dial_settings& settings) {
  auto done = asio::co_spawn(ioc, dial("127.0.0.1", port, settings), asio::use_future);
  ioc.run();
  ioc.restart();
  return done.get();
}

#ifndef _WIN32
int int_option(tcp::socket& s, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(s.native_handle(), level, name, &value, &len);
  return value;
}
#endif

TEST(net_dial, connects_with_nagle_off_and_keepalive_on) {
  asio::io_context ioc;
  tcp::acceptor listener(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto sock = run_dial(ioc, std::to_string(listener.local_endpoint().port()), {});
  ASSERT_TRUE(sock.ok()) << sock.err().text;
  EXPECT_EQ(sock->remote_endpoint(), listener.local_endpoint());
  tcp::no_delay no_delay;
  sock->get_option(no_delay);
  EXPECT_TRUE(no_delay.value());
  asio::socket_base::keep_alive keep_alive;
  sock->get_option(keep_alive);
  EXPECT_TRUE(keep_alive.value());
#ifndef _WIN32
  // Windows takes the probe times (SIO_KEEPALIVE_VALS) but gives no way to read them back.
  EXPECT_EQ(int_option(*sock, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(int_option(*sock, IPPROTO_TCP, TCP_KEEPINTVL), 30);
#endif
}

TEST(net_dial, refused_port) {
  asio::io_context ioc;
  std::string port;
  {
    tcp::acceptor gone(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    port = std::to_string(gone.local_endpoint().port());
  }
  auto sock = run_dial(ioc, port, {});
  ASSERT_FALSE(sock.ok());
  EXPECT_EQ(sock.err().text, "dial tcp 127.0.0.1:" + port + ": " + test::refused_cause());
}

struct full_queue_case {
  const char* name;
  bool make_room;  // accept the queued connection after a moment
  std::chrono::milliseconds timeout;
};

class net_dial_full_queue : public ::testing::TestWithParam<full_queue_case> {};

// A backlog of 0 holds one connection; the dialled one's SYN is dropped until there is room.
TEST_P(net_dial_full_queue, waits_for_the_handshake_within_the_time_limit) {
  const auto& c = GetParam();
  asio::io_context ioc;
  tcp::acceptor listener(ioc);
  listener.open(tcp::v4());
  listener.bind({asio::ip::make_address("127.0.0.1"), 0});
  listener.listen(0);
  tcp::socket queued(ioc);
  queued.connect(listener.local_endpoint());
  std::thread room([&] {
    if (!c.make_room) return;
    std::this_thread::sleep_for(100ms);
    tcp::socket accepted = listener.accept();
  });
  const std::string port = std::to_string(listener.local_endpoint().port());
  dial_settings settings;
  settings.timeout = c.timeout;
  auto sock = run_dial(ioc, port, settings);
  room.join();
  if (c.make_room) {
    ASSERT_TRUE(sock.ok()) << sock.err().text;
    EXPECT_EQ(sock->remote_endpoint(), listener.local_endpoint());
  } else {
    ASSERT_FALSE(sock.ok());
    EXPECT_EQ(sock.err().text, "dial tcp 127.0.0.1:" + port + ": i/o timeout");
  }
}

INSTANTIATE_TEST_SUITE_P(table, net_dial_full_queue,
                         ::testing::Values(full_queue_case{"room_made", true, 10s},
                                           full_queue_case{"no_room", false, 300ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fanfetch::net

// The dual-stack race over loopback endpoints of both families: which family wins, when the
// second one starts, and which error is reported when both fail. A listener with a full
// accept queue drops SYNs, so an attempt on it neither succeeds nor fails: a silent family.
#include "net/connect.hpp"
#include "platform_texts.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fanfetch::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

const auto v4 = asio::ip::make_address("127.0.0.1");
const auto v6 = asio::ip::make_address("::1");

enum class peer { refused, silent, answers };

// What listens on one address: nothing, a full queue, or a listener that accepts.
struct listener {
  listener(asio::io_context& ioc, asio::ip::address a, unsigned short port, peer kind)
      : acceptor(ioc), filler(ioc) {
    if (kind == peer::refused) return;
    acceptor.open(a.is_v6() ? tcp::v6() : tcp::v4());
    acceptor.bind({a, port});
    acceptor.listen(kind == peer::silent ? 0 : 16);
    if (kind == peer::silent) filler.connect(acceptor.local_endpoint());
  }
  // Whether a connection is waiting to be accepted.
  bool has_connection() {
    acceptor.non_blocking(true);
    std::error_code ec;
    tcp::socket s = acceptor.accept(ec);
    return !ec;
  }
  tcp::acceptor acceptor;
  tcp::socket filler;
};

bool ipv6_loopback_works() {
  asio::io_context ioc;
  tcp::acceptor a(ioc);
  std::error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.bind({v6, 0}, ec);
  return !ec;
}

// A port free on both loopback addresses (at the time of asking).
unsigned short free_port(asio::io_context& ioc) {
  for (int i = 0; i < 50; ++i) {
    tcp::acceptor a4(ioc, {v4, 0});
    const auto port = a4.local_endpoint().port();
    tcp::acceptor a6(ioc);
    std::error_code ec;
    a6.open(tcp::v6(), ec);
    a6.set_option(asio::ip::v6_only(true), ec);
    a6.bind({v6, port}, ec);
    if (!ec) return port;
  }
  return 0;
}

struct outcome {
  result<tcp::socket> sock;
  std::chrono::milliseconds took;
};

outcome race(asio::io_context& ioc, std::vector<tcp::endpoint> addrs, dial_settings settings) {
  const auto start = clock::now();
  // A completion handler rather than use_future: a future's state is released on Asio's
  // system thread, possibly after the io_context that the socket's strand belongs to.
  std::optional<result<tcp::socket>> sock;
  asio::co_spawn(asio::make_strand(ioc),
                 connect_endpoints(std::move(addrs), start + settings.timeout, settings),
                 [&sock](std::exception_ptr, result<tcp::socket> r) { sock = std::move(r); });
  ioc.run();
  ioc.restart();
  return {std::move(*sock),
          std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start)};
}

struct race_case {
  const char* name;
  bool v6_first;
  peer on_v6, on_v4;
  // Expected: the family that wins (nullopt: none), and the bounds on the time taken.
  std::optional<bool> winner_v6;
  std::chrono::milliseconds at_least, below;
};

class net_connect_race : public ::testing::TestWithParam<race_case> {};

TEST_P(net_connect_race, first_connection_wins) {
  if (!ipv6_loopback_works()) GTEST_SKIP() << "no IPv6 loopback here";
  const auto& c = GetParam();
  asio::io_context ioc;
  const auto port = free_port(ioc);
  ASSERT_NE(port, 0);
  listener l6(ioc, v6, port, c.on_v6), l4(ioc, v4, port, c.on_v4);
  std::vector<tcp::endpoint> addrs{{v6, port}, {v4, port}};
  if (!c.v6_first) std::swap(addrs[0], addrs[1]);
  dial_settings settings;
  settings.fallback_delay = 200ms;
  settings.timeout = 1500ms;
  settings.min_attempt = 100ms;
  auto [sock, took] = race(ioc, addrs, settings);
  const std::string first = c.v6_first ? "[::1]:" : "127.0.0.1:";
  if (c.winner_v6) {
    ASSERT_TRUE(sock.ok()) << sock.err().text;
    EXPECT_EQ(sock->remote_endpoint().address().is_v6(), *c.winner_v6);
  } else {
    ASSERT_FALSE(sock.ok());
    // Both failed: the first family's error.
    const std::string cause = c.on_v6 == peer::silent ? "i/o timeout" : test::refused_cause();
    EXPECT_EQ(sock.err().text, "dial tcp " + first + std::to_string(port) + ": " + cause);
  }
  EXPECT_GE(took, c.at_least);
  EXPECT_LT(took, c.below);
  // The winner of the first family never let the other start.
  if (c.winner_v6 && *c.winner_v6 == c.v6_first && c.at_least == 0ms) {
    auto& other = c.v6_first ? l4 : l6;
    if ((c.v6_first ? c.on_v4 : c.on_v6) == peer::answers) {
      ioc.run_for(300ms);
      EXPECT_FALSE(other.has_connection());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    table, net_connect_race,
    ::testing::Values(
        // A first family refused at once lets the other start at once.
        race_case{"v6_refused", true, peer::refused, peer::answers, std::optional(false), 0ms, 150ms},
        race_case{"v4_refused", false, peer::answers, peer::refused, std::optional(true), 0ms, 150ms},
        // A silent first family holds the other back for its head start only.
        race_case{"v6_silent", true, peer::silent, peer::answers, std::optional(false), 200ms, 900ms},
        race_case{"v4_silent", false, peer::answers, peer::silent, std::optional(true), 200ms, 900ms},
        // The first family's connection wins before the other starts.
        race_case{"v6_answers", true, peer::answers, peer::answers, std::optional(true), 0ms, 150ms},
        race_case{"v6_answers_v4_silent", true, peer::answers, peer::silent, std::optional(true), 0ms, 150ms},
        // Both fail: the first family's error, whichever failed first.
        race_case{"both_refused", true, peer::refused, peer::refused, std::nullopt, 0ms, 150ms},
        race_case{"both_silent", true, peer::silent, peer::silent, std::nullopt, 1400ms, 2500ms}),
    [](const auto& info) { return std::string(info.param.name); });

// The time limit is the whole dial's: addresses that wait it out leave no time for the rest,
// and one that would answer is not tried once it has run out. The first failure is reported.
TEST(net_connect, address_left_when_the_time_limit_has_run_out_is_not_tried) {
  asio::io_context ioc;
  listener first(ioc, v4, 0, peer::silent), second(ioc, v4, 0, peer::silent),
      third(ioc, v4, 0, peer::answers);
  const tcp::endpoint silent = first.acceptor.local_endpoint();
  std::vector<tcp::endpoint> addrs{silent, second.acceptor.local_endpoint(),
                                   third.acceptor.local_endpoint()};
  dial_settings settings;
  settings.timeout = 300ms;
  settings.min_attempt = 200ms;  // the first attempt takes 200 ms, the second the rest
  auto [sock, took] = race(ioc, addrs, settings);
  ASSERT_FALSE(sock.ok());
  EXPECT_EQ(sock.err().text,
            "dial tcp 127.0.0.1:" + std::to_string(silent.port()) + ": i/o timeout");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1000ms);
  EXPECT_FALSE(third.has_connection());
}

}  // namespace
}  // namespace fanfetch::net

#include "proxy/connect_tunnel.hpp"

#include <gtest/gtest.h>

#include "loopback_pair.hpp"

namespace fanfetch::proxy {
namespace {

using namespace std::chrono_literals;

TEST(proxy_connect_tunnel, request_bytes) {
  EXPECT_EQ(write_connect_request("origin.test:443", ""),
            "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n");
  EXPECT_EQ(write_connect_request("[2001:db8::1]:8443", "Basic dTpwdw=="),
            "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n"
            "Proxy-Authorization: Basic dTpwdw==\r\n\r\n");
}

struct answer_case {
  const char* answer;      // the proxy's bytes, then it closes
  const char* want_error;  // empty: the tunnel is open
};

class proxy_connect_answer : public ::testing::TestWithParam<answer_case> {};

TEST_P(proxy_connect_answer, opens_the_tunnel_only_on_200) {
  const auto& c = GetParam();
  testing::loopback_pair pair;
  pair.server_sends(c.answer);
  pair.server_closes();
  auto opened = pair.run(connect_tunnel(pair.client(), "origin.test:443", "Basic dTpwdw=="));
  EXPECT_EQ(opened ? "" : opened.err().text, c.want_error) << c.answer;
  EXPECT_EQ(pair.server_received(),
            "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n"
            "Proxy-Authorization: Basic dTpwdw==\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    table, proxy_connect_answer,
    ::testing::Values(
        answer_case{"HTTP/1.1 200 Connection established\r\n\r\n", ""},
        answer_case{"HTTP/1.0 200 OK\r\nProxy-Agent: p\r\n\r\n", ""},
        answer_case{"HTTP/1.1 200\n\n", ""},
        // Any other status fails with the reason phrase alone.
        answer_case{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "Forbidden"},
        answer_case{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
                    "Proxy Authentication Required"},
        answer_case{"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 5\r\n\r\nsorry", "Bad Gateway"},
        answer_case{"HTTP/1.1 204 No Content\r\n\r\n", "No Content"},
        answer_case{"HTTP/1.1 503 \r\n\r\n", "proxy refused CONNECT with status 503"},
        answer_case{"HTTP/1.1 503\r\n\r\n", "proxy refused CONNECT with status 503"},
        // The reason phrase is the proxy's: control bytes in it are escaped, the rest kept.
        answer_case{"HTTP/1.1 403 No\x1b[2J\x1b]0;owned\x07 \xc2\x9b \xff "
                    "\"Zugriff\" verweigert \xe2\x9c\x8b\r\n\r\n",
                    "No\\x1b[2J\\x1b]0;owned\\a \\u009b \\xff \"Zugriff\" verweigert \xe2\x9c\x8b"},
        // Bytes with the answer: the tunnel is not clean.
        answer_case{"HTTP/1.1 200 OK\r\n\r\nhello",
                    "http: proxy sent data before the tunnel was used"},
        // Broken or missing answers.
        answer_case{"", "EOF"},
        answer_case{"HTTP/1.1 200 OK\r\nVia: p\r\n", "unexpected EOF"},
        answer_case{"SSH-2.0-OpenSSH_9.2\r\n\r\n",
                    R"(malformed HTTP response "SSH-2.0-OpenSSH_9.2")"}));

TEST(proxy_connect_tunnel, leaves_the_stream_to_the_tunnel) {
  testing::loopback_pair pair;
  pair.server_sends("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(pair.run(connect_tunnel(pair.client(), "origin.test:443", "")).ok());
  EXPECT_EQ(pair.server_received(),
            "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n");
  pair.server_sends("from origin");
  char buf[32];
  auto [ec, n] = pair.run(pair.client().read_some(asio::buffer(buf)));
  EXPECT_EQ(std::string(buf, n), "from origin");
}

TEST(proxy_connect_tunnel, limits_time_and_size_of_the_answer) {
  {
    testing::loopback_pair pair;
    pair.server_sends("HTTP/1.1 200 OK\r\n");  // and then nothing
    tunnel_limits limits;
    limits.answer_timeout = 100ms;
    auto opened = pair.run(connect_tunnel(pair.client(), "origin.test:443", "", limits));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.err().text, "http: proxy CONNECT timeout");
  }
  {
    testing::loopback_pair pair;
    pair.server_sends("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(200, 'x') + "\r\n\r\n");
    tunnel_limits limits;
    limits.max_head_bytes = 64;
    auto opened = pair.run(connect_tunnel(pair.client(), "origin.test:443", "", limits));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.err().text, "http: server response headers exceeded 64 bytes; aborted");
  }
}

}  // namespace
}  // namespace fanfetch::proxy

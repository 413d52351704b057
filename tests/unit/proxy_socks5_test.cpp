#include "proxy/socks5.hpp"

#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>

#include "loopback_pair.hpp"

namespace fanfetch::proxy {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

socks5_request request_to(std::string host, std::string port,
                          std::optional<userinfo> user = std::nullopt) {
  socks5_request r;
  r.proxy = "127.0.0.1:1080";
  r.target_host = std::move(host);
  r.target_port = std::move(port);
  r.user = std::move(user);
  r.timeout = 5s;
  return r;
}

userinfo bob() { return userinfo{"bob", "s3cret", true}; }

TEST(proxy_socks5, connect_message_passes_names_unresolved_and_addresses_as_such) {
  struct {
    const char* host;
    const char* port;
    std::string want;  // bytes, or the error text
  } cases[] = {
      {"origin.test", "80", "\x05\x01\x00\x03\x0b" "origin.test" "\x00\x50"s},
      {"LOCALHOST", "8080", "\x05\x01\x00\x03\x09" "LOCALHOST" "\x1f\x90"s},
      {"127.1", "1", "\x05\x01\x00\x03\x05" "127.1" "\x00\x01"s},
      {"10.1.2.3", "443", "\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb"s},
      {"2001:db8::1", "65535",
       "\x05\x01\x00\x04\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\xff\xff"s},
      {"fe80::1%eth0", "80",
       "\x05\x01\x00\x04\xfe\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x50"s},
      {"origin.test", "65536", R"(socks5 proxy 127.0.0.1:1080: invalid port "65536")"},
      {"origin.test", "", R"(socks5 proxy 127.0.0.1:1080: invalid port "")"},
  };
  for (const auto& c : cases) {
    auto m = socks5_connect_message(request_to(c.host, c.port));
    EXPECT_EQ(m.ok() ? m.value() : m.err().text, c.want) << c.host << " " << c.port;
  }
  auto too_long = socks5_connect_message(request_to(std::string(256, 'a'), "80"));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.err().text, "socks5 proxy 127.0.0.1:1080: host name must be 1 to 255 bytes");
  EXPECT_TRUE(socks5_connect_message(request_to(std::string(255, 'a'), "80")).ok());
}

const std::string connect_origin = "\x05\x01\x00\x03\x0b" "origin.test" "\x00\x50"s;
const std::string granted_v4 = "\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34"s;

struct exchange_case {
  const char* name;
  bool with_user;
  std::string server_sends;    // all of the proxy's side, sent up front
  std::string want_error;      // empty: success
  std::string want_client_sent;
};

class proxy_socks5_exchange : public ::testing::TestWithParam<exchange_case> {};

TEST_P(proxy_socks5_exchange, speaks_and_reports) {
  const auto& c = GetParam();
  testing::loopback_pair pair;
  pair.server_sends(c.server_sends);
  pair.server_closes();
  auto opened = pair.run(socks5_connect(
      pair.client(),
      request_to("origin.test", "80", c.with_user ? std::optional(bob()) : std::nullopt)));
  EXPECT_EQ(opened ? "" : opened.err().text, c.want_error);
  EXPECT_EQ(pair.server_received(), c.want_client_sent);
}

const std::string greet_none = "\x05\x01\x00"s;
const std::string greet_both = "\x05\x02\x00\x02"s;
const std::string login = "\x01\x03" "bob" "\x06" "s3cret"s;
constexpr const char* P = "socks5 proxy 127.0.0.1:1080: ";

INSTANTIATE_TEST_SUITE_P(
    table, proxy_socks5_exchange,
    ::testing::Values(
        exchange_case{"no_auth", false, "\x05\x00"s + granted_v4, "", greet_none + connect_origin},
        exchange_case{"password", true, "\x05\x02" "\x01\x00"s + granted_v4, "",
                      greet_both + login + connect_origin},
        // Some servers answer the password step with their SOCKS version.
        exchange_case{"password_v5_status", true, "\x05\x02" "\x05\x00"s + granted_v4, "",
                      greet_both + login + connect_origin},
        exchange_case{"server_waives_auth", true, "\x05\x00"s + granted_v4, "",
                      greet_both + connect_origin},
        // Bound addresses of every type are read to their end.
        exchange_case{"bound_name", false,
                      "\x05\x00" "\x05\x00\x00\x03\x05proxy\x00\x50"s, "",
                      greet_none + connect_origin},
        exchange_case{"bound_v6", false,
                      "\x05\x00" "\x05\x00\x00\x04"s + std::string(16, '\x01') + "\x00\x50"s, "",
                      greet_none + connect_origin},
        // Refusals.
        exchange_case{"refused", false, "\x05\x00" "\x05\x05\x00\x01\0\0\0\0\0\0"s,
                      P + "connect to origin.test:80: connection refused"s,
                      greet_none + connect_origin},
        exchange_case{"general_failure", false, "\x05\x00" "\x05\x01\x00\x01\0\0\0\0\0\0"s,
                      P + "connect to origin.test:80: general SOCKS server failure"s,
                      greet_none + connect_origin},
        exchange_case{"host_unreachable", false, "\x05\x00" "\x05\x04\x00\x01\0\0\0\0\0\0"s,
                      P + "connect to origin.test:80: host unreachable"s,
                      greet_none + connect_origin},
        exchange_case{"not_allowed", false, "\x05\x00" "\x05\x02\x00\x01\0\0\0\0\0\0"s,
                      P + "connect to origin.test:80: connection not allowed by ruleset"s,
                      greet_none + connect_origin},
        exchange_case{"unknown_code", false, "\x05\x00" "\x05\x2a\x00\x01\0\0\0\0\0\0"s,
                      P + "connect to origin.test:80: unknown reply code 0x2a"s,
                      greet_none + connect_origin},
        exchange_case{"no_acceptable_method", false, "\x05\xff"s,
                      P + "no acceptable authentication method"s, greet_none},
        exchange_case{"password_rejected", true, "\x05\x02" "\x01\x01"s,
                      P + "username/password authentication failed"s, greet_both + login},
        // A method that was not offered (password without credentials, GSSAPI).
        exchange_case{"unoffered_method", false, "\x05\x02"s,
                      P + "unexpected authentication method 0x02"s, greet_none},
        exchange_case{"gssapi", true, "\x05\x01"s, P + "unexpected authentication method 0x01"s,
                      greet_both},
        // Not SOCKS5, or garbled.
        exchange_case{"socks4_server", false, "\x00\x5b"s, P + "unexpected protocol version 0x00"s,
                      greet_none},
        exchange_case{"http_server", false, "HTTP/1.1 400 Bad Request\r\n\r\n"s,
                      P + "unexpected protocol version 0x48"s, greet_none},
        exchange_case{"bad_reply_version", false, "\x05\x00" "\x04\x00\x00\x01"s,
                      P + "unexpected protocol version 0x04"s, greet_none + connect_origin},
        exchange_case{"bad_address_type", false, "\x05\x00" "\x05\x00\x00\x07"s,
                      P + "unknown address type 0x07 in reply"s, greet_none + connect_origin},
        // The proxy closes early.
        exchange_case{"closed_at_once", false, "", P + "unexpected EOF"s, greet_none},
        exchange_case{"closed_in_reply", false, "\x05\x00" "\x05\x00\x00\x01\x7f\x00"s,
                      P + "unexpected EOF"s, greet_none + connect_origin}),
    [](const auto& info) { return info.param.name; });

TEST(proxy_socks5, reads_nothing_past_the_reply) {
  testing::loopback_pair pair;
  pair.server_sends("\x05\x00"s + granted_v4 + "HTTP/1.1 200 OK\r\n");
  auto opened = pair.run(socks5_connect(pair.client(), request_to("origin.test", "80")));
  ASSERT_TRUE(opened.ok()) << opened.err().text;
  char buf[64];
  auto [ec, n] = pair.run(pair.client().read_some(asio::buffer(buf)));
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 200 OK\r\n");
}

TEST(proxy_socks5, a_silent_proxy_times_out) {
  testing::loopback_pair pair;
  auto req = request_to("origin.test", "80");
  req.timeout = 100ms;
  auto opened = pair.run(socks5_connect(pair.client(), std::move(req)));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.err().text, "socks5 proxy 127.0.0.1:1080: i/o timeout");
}

TEST(proxy_socks5, unusable_credentials_fail_before_anything_is_sent) {
  for (const userinfo& u : {userinfo{"", "pw", true}, userinfo{std::string(256, 'u'), "", false},
                            userinfo{"u", std::string(256, 'p'), true}}) {
    testing::loopback_pair pair;
    auto opened = pair.run(socks5_connect(pair.client(), request_to("origin.test", "80", u)));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.err().text,
              "socks5 proxy 127.0.0.1:1080: username must be 1 to 255 bytes and password at "
              "most 255 bytes");
    if (!u.password.empty()) {
      EXPECT_EQ(opened.err().text.find(u.password), std::string::npos);
    }
    EXPECT_EQ(pair.server_received(), "");
  }
}

}  // namespace
}  // namespace fanfetch::proxy

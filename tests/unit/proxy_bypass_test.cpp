#include "proxy/bypass.hpp"

#include <gtest/gtest.h>

namespace fanfetch::proxy {
namespace {

TEST(proxy_bypass, loopback_and_the_exact_name_localhost_always_go_direct) {
  struct {
    const char* host;
    bool direct;
  } cases[] = {
      {"localhost", true},         {"127.0.0.1", true},      {"127.255.3.4", true},
      {"::1", true},               {"0:0:0:0:0:0:0:1", true}, {"::ffff:127.0.0.1", true},
      // Written otherwise, the name is left to the proxy (which may well resolve it).
      {"LOCALHOST", false},        {"localhost.", false},    {"sub.localhost", false},
      {"127.1", false},            {"128.0.0.1", false},     {"::2", false},
      {"10.0.0.1", false},         {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(always_direct(c.host), c.direct) << c.host;
}

struct bypass_case {
  const char* list;
  const char* host;
  const char* port;
  bool direct;
};

class proxy_bypass_list : public ::testing::TestWithParam<bypass_case> {};

TEST_P(proxy_bypass_list, matches) {
  const auto& c = GetParam();
  EXPECT_EQ(bypass_list::parse(c.list).matches(c.host, c.port), c.direct)
      << "list \"" << c.list << "\", host " << c.host << " port " << c.port;
}

INSTANTIATE_TEST_SUITE_P(
    table, proxy_bypass_list,
    ::testing::Values(
        bypass_case{"", "example.com", "80", false},
        bypass_case{"*", "anything.test", "443", true},
        bypass_case{"*", "10.1.2.3", "80", true},
        bypass_case{"a.test, *", "b.test", "80", true},
        // A domain matches itself and its subdomains, on a label boundary.
        bypass_case{"example.com", "example.com", "80", true},
        bypass_case{"example.com", "www.example.com", "80", true},
        bypass_case{"example.com", "badexample.com", "80", false},
        bypass_case{"example.com", "example.com.evil.test", "80", false},
        // ".domain" and "*.domain": subdomains only.
        bypass_case{".example.com", "example.com", "80", false},
        bypass_case{".example.com", "a.example.com", "80", true},
        bypass_case{"*.example.com", "example.com", "80", false},
        bypass_case{"*.example.com", "a.b.example.com", "80", true},
        // A port narrows an entry to that port.
        bypass_case{"example.com:8080", "example.com", "8080", true},
        bypass_case{"example.com:8080", "example.com", "80", false},
        bypass_case{".example.com:443", "a.example.com", "443", true},
        // Entries are trimmed and lower-cased; hosts are compared without regard to case.
        bypass_case{" Example.COM ,other.test", "www.example.com", "80", true},
        bypass_case{"example.com", "WWW.Example.Com", "80", true},
        bypass_case{",, ,example.com,", "example.com", "80", true},
        // Names are compared in their ASCII form.
        bypass_case{"münchen.test", "xn--mnchen-3ya.test", "80", true},
        // Addresses, with or without port; IPv6 with or without brackets.
        bypass_case{"192.168.1.1", "192.168.1.1", "80", true},
        bypass_case{"192.168.1.1", "192.168.1.2", "80", false},
        bypass_case{"192.168.1.1:8080", "192.168.1.1", "8080", true},
        bypass_case{"192.168.1.1:8080", "192.168.1.1", "80", false},
        bypass_case{"2001:db8::1", "2001:db8::1", "443", true},
        bypass_case{"[2001:db8::1]", "2001:db8::1", "443", true},
        bypass_case{"[2001:db8::1]:443", "2001:db8::1", "443", true},
        bypass_case{"[2001:db8::1]:443", "2001:db8::1", "80", false},
        bypass_case{"2001:DB8::1", "2001:db8:0::1", "80", true},
        // Networks.
        bypass_case{"10.0.0.0/8", "10.200.3.4", "80", true},
        bypass_case{"10.0.0.0/8", "11.0.0.1", "80", false},
        bypass_case{"10.0.0.0/8", "::ffff:10.0.0.1", "80", true},
        bypass_case{"192.168.0.0/23", "192.168.1.255", "80", true},
        bypass_case{"192.168.0.0/23", "192.168.2.0", "80", false},
        bypass_case{"0.0.0.0/0", "203.0.113.9", "80", true},
        bypass_case{"fd00::/8", "fd12:3456::1", "80", true},
        bypass_case{"fd00::/8", "fe80::1", "80", false},
        // Names and addresses do not match each other.
        bypass_case{"10.0.0.1", "10.0.0.1.example", "80", false},
        bypass_case{"example.com", "10.0.0.1", "80", false},
        bypass_case{"10.0.0.0/8", "ten.example", "80", false},
        // Unusable entries are ignored, not read as "everything".
        bypass_case{"10.0.0.0/33", "10.0.0.1", "80", false},
        bypass_case{"10.0.0.0/x", "10.0.0.1", "80", false},
        bypass_case{":8080", "example.com", "8080", false},
        bypass_case{"*.", "example.com", "80", false}));

}  // namespace
}  // namespace fanfetch::proxy

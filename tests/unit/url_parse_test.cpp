#include "url/url.hpp"

#include <gtest/gtest.h>

#include "url/host.hpp"
#include "url/redact.hpp"

namespace fanfetch {
namespace {

struct parse_case {
  const char* in;
  const char* want;  // string() of the parsed URL, or the whole error text
};

class url_parse : public ::testing::TestWithParam<parse_case> {};

TEST_P(url_parse, round_trips_or_fails_with_exact_text) {
  const auto& c = GetParam();
  auto u = url::parse(c.in);
  EXPECT_EQ(u.ok() ? u->string() : u.err().text, c.want) << "input: " << c.in;
}

INSTANTIATE_TEST_SUITE_P(
    table, url_parse,
    ::testing::Values(
        parse_case{"http://example.com/a/b?q=1#frag", "http://example.com/a/b?q=1#frag"},
        parse_case{"HTTP://Example.com", "http://Example.com"},
        parse_case{"http://user:pass@h:8080/p", "http://user:pass@h:8080/p"},
        parse_case{"http://h/a b", "http://h/a%20b"},
        parse_case{"http://h/a%2fb", "http://h/a%2fb"},
        parse_case{"http://[::1]:80/", "http://[::1]:80/"},
        parse_case{"http://[fe80::1%25eth0]/", "http://[fe80::1%25eth0]/"},
        parse_case{"http://", "http:"},
        parse_case{"http:///p", "http:///p"},
        parse_case{"http:/p", "http:/p"},
        parse_case{"http://h/?", "http://h/?"},
        parse_case{"example.com", "example.com"},
        parse_case{"", ""},
        parse_case{"localhost:8080", "localhost:8080"},
        parse_case{"mailto:a@b", "mailto:a@b"},
        parse_case{"http://münchen.test/", "http://m%C3%BCnchen.test/"},
        // A path that decodes to a leading "//" without an authority keeps its second slash
        // escaped when written back (here the raw byte forces a fresh escape), so the text
        // does not read back as a host.
        parse_case{"/%2F**//\xff~", "/%2F%2A%2A//%FF~"},
        parse_case{"http:/%2Fa\xff", "http:/%2Fa%FF"},
        // Failures: the URL before the first '#', unless only the fragment is at fault.
        parse_case{":foo", R"(parse ":foo": missing protocol scheme)"},
        parse_case{"127.0.0.1:8080",
                   R"(parse "127.0.0.1:8080": first path segment in URL cannot contain colon)"},
        parse_case{"http://exa mple.com/",
                   R"(parse "http://exa mple.com/": invalid character " " in host name)"},
        parse_case{"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
        parse_case{"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
        parse_case{"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
        parse_case{"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
        parse_case{"http://x/%2", R"(parse "http://x/%2": invalid URL escape "%2")"},
        parse_case{"http://x/%zz#f", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
        parse_case{"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
        parse_case{"http://x/\x01",
                   R"(parse "http://x/\x01": url: invalid control character in URL)"},
        parse_case{"http://x/\x7f#a",
                   R"(parse "http://x/\x7f": url: invalid control character in URL)"},
        parse_case{"http://us\"er@x/", R"(parse "http://us\"er@x/": url: invalid userinfo)"},
        parse_case{"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
        // A control byte in the fragment fails too, naming the whole text: the fragment is
        // printed, and a line feed there would forge an output line.
        parse_case{"http://x/ok#a\n0.00s       5 http://forged/",
                   R"(parse "http://x/ok#a\n0.00s       5 http://forged/": )"
                   "url: invalid control character in URL"},
        parse_case{"http://x/#\x1b[2J",
                   R"(parse "http://x/#\x1b[2J": url: invalid control character in URL)"},
        // The control byte is found before anything else is judged, even in the fragment.
        parse_case{"http://h:port/#\t",
                   R"(parse "http://h:port/#\t": url: invalid control character in URL)"},
        // Passwords are masked in every failure, whether or not parsing reached them.
        parse_case{"http://user:s3cret@127.0.0.1:abc/",
                   R"(parse "http://user:***@127.0.0.1:abc/": invalid port ":abc" after host)"},
        parse_case{"http://user:s3cret@h/%zz#f",
                   R"(parse "http://user:***@h/%zz": invalid URL escape "%zz")"},
        parse_case{"http://user:s3cret@h/#%zz",
                   R"(parse "http://user:***@h/#%zz": invalid URL escape "%zz")"},
        parse_case{"http://u\"x:s3cret@h/", R"(parse "http://u\"x:***@h/": url: invalid userinfo)"},
        parse_case{"http://user:s3cret@[::1/",
                   R"(parse "http://user:***@[::1/": missing ']' in host)"},
        parse_case{"http://user:s3cret@h/\x01",
                   R"(parse "http://user:***@h/\x01": url: invalid control character in URL)"},
        parse_case{"//user:s3cret@h:abc/",
                   R"(parse "//user:***@h:abc/": invalid port ":abc" after host)"},
        // A bad escape in the password is named without quoting any of it; one in the user
        // name, which every line shows anyway, is quoted.
        parse_case{"http://u:pa%zzPW@127.0.0.1:1/",
                   R"(parse "http://u:***@127.0.0.1:1/": invalid URL escape in password)"},
        parse_case{"http://u:pa%2@h/",
                   R"(parse "http://u:***@h/": invalid URL escape in password)"},
        parse_case{"http://u%zz:pw@h/",
                   R"(parse "http://u%zz:***@h/": invalid URL escape "%zz")"}));

TEST(url_parts, host_port_and_request_target) {
  auto u = url::parse("http://user:pw@[::1%25lo]:8080/a%20b?x=1#f").value();
  EXPECT_EQ(u.hostname(), "::1%lo");
  EXPECT_EQ(u.port(), "8080");
  EXPECT_EQ(u.request_uri(), "/a%20b?x=1");
  EXPECT_EQ(host_header_value(u), "[::1]:8080");
  EXPECT_EQ(u.redacted(), "http://user:***@[::1%25lo]:8080/a%20b?x=1#f");
  EXPECT_EQ(u.string_without_user(), "http://[::1%25lo]:8080/a%20b?x=1#f");

  EXPECT_EQ(url::parse("http://h").value().request_uri(), "/");
  EXPECT_EQ(host_header_value(url::parse("http://h:/").value()), "h");
  EXPECT_EQ(host_header_value(url::parse("http://münchen.test:81/").value()),
            "xn--mnchen-3ya.test:81");
  EXPECT_EQ(dial_port(url::parse("https://h/").value()), "443");
  EXPECT_EQ(dial_port(url::parse("http://h/").value()), "80");
}

TEST(url_redact, masks_only_a_password_in_the_argument) {
  EXPECT_EQ(redact_password("http://user:secret@h/p"), "http://user:***@h/p");
  EXPECT_EQ(redact_password("http://user@h/p"), "http://user@h/p");
  EXPECT_EQ(redact_password("http://h/p?a=b:c@d"), "http://h/p?a=b:c@d");
  EXPECT_EQ(redact_password("http://u:p@x@h/"), "http://u:***@h/");
  EXPECT_EQ(redact_password("example.com"), "example.com");
  // The user information ends where the parser ends the authority.
  EXPECT_EQ(redact_password("http://u:p?x@h/"), "http://u:p?x@h/");
  EXPECT_EQ(redact_password("http://h#u:p@x"), "http://h#u:p@x");
  EXPECT_EQ(redact_password("http://u:p:q@h/"), "http://u:***@h/");
  EXPECT_EQ(redact_password("http://:p@h/"), "http://:***@h/");
  // Network-path references carry user information; "///" starts a path, not an authority.
  EXPECT_EQ(redact_password("//u:p@h/x"), "//u:***@h/x");
  EXPECT_EQ(redact_password("///u:p@h/x"), "///u:p@h/x");
  EXPECT_EQ(redact_password("/p?next=http://u:p@h/"), "/p?next=http://u:***@h/");
}

// The request target never holds a blank: one in the query would make the server split the
// request line in the wrong place. The path is escaped on its own; other bytes stay as sent.
TEST(url_parts, request_target_has_no_blank) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/z?a b c", "/z?a%20b%20c"},
      {"http://h/a b/c?d e#f g", "/a%20b/c?d%20e"},
      {"http://h/?a+b%20c&d=\"é\"", "/?a+b%20c&d=\"é\""},
      {"http://h/p%2fq?x", "/p%2fq?x"},
  };
  for (const auto& [in, target] : cases) {
    EXPECT_EQ(url::parse(in).value().request_uri(), target) << in;
  }
  // A reference resolved against a base gives the same target as the absolute URL.
  const auto base = url::parse("http://h/a/b").value();
  EXPECT_EQ(base.resolve(url::parse("/z?a b").value()).request_uri(), "/z?a%20b");
  EXPECT_EQ(base.resolve(url::parse("c d?e f").value()).request_uri(), "/a/c%20d?e%20f");
}

struct resolve_case {
  const char* ref;
  const char* want;
};

class url_resolve : public ::testing::TestWithParam<resolve_case> {};

// The normal and abnormal examples of RFC 3986 section 5.4.
TEST_P(url_resolve, follows_rfc3986_examples) {
  const auto base = url::parse("http://a/b/c/d;p?q").value();
  const auto ref = url::parse(GetParam().ref).value();
  EXPECT_EQ(base.resolve(ref).string(), GetParam().want) << "ref: " << GetParam().ref;
}

INSTANTIATE_TEST_SUITE_P(
    rfc3986, url_resolve,
    ::testing::Values(resolve_case{"g:h", "g:h"}, resolve_case{"g", "http://a/b/c/g"},
                      resolve_case{"./g", "http://a/b/c/g"}, resolve_case{"g/", "http://a/b/c/g/"},
                      resolve_case{"/g", "http://a/g"}, resolve_case{"//g", "http://g"},
                      resolve_case{"?y", "http://a/b/c/d;p?y"},
                      resolve_case{"g?y", "http://a/b/c/g?y"},
                      resolve_case{"#s", "http://a/b/c/d;p?q#s"},
                      resolve_case{"g#s", "http://a/b/c/g#s"},
                      resolve_case{"g?y#s", "http://a/b/c/g?y#s"},
                      resolve_case{";x", "http://a/b/c/;x"}, resolve_case{"g;x", "http://a/b/c/g;x"},
                      resolve_case{"", "http://a/b/c/d;p?q"}, resolve_case{".", "http://a/b/c/"},
                      resolve_case{"./", "http://a/b/c/"}, resolve_case{"..", "http://a/b/"},
                      resolve_case{"../", "http://a/b/"}, resolve_case{"../g", "http://a/b/g"},
                      resolve_case{"../..", "http://a/"}, resolve_case{"../../", "http://a/"},
                      resolve_case{"../../g", "http://a/g"},
                      resolve_case{"../../../g", "http://a/g"},
                      resolve_case{"../../../../g", "http://a/g"},
                      resolve_case{"/./g", "http://a/g"}, resolve_case{"/../g", "http://a/g"},
                      resolve_case{"g.", "http://a/b/c/g."}, resolve_case{".g", "http://a/b/c/.g"},
                      resolve_case{"g..", "http://a/b/c/g.."},
                      resolve_case{"..g", "http://a/b/c/..g"},
                      resolve_case{"./../g", "http://a/b/g"},
                      resolve_case{"./g/.", "http://a/b/c/g/"},
                      resolve_case{"g/./h", "http://a/b/c/g/h"},
                      resolve_case{"g/../h", "http://a/b/c/h"},
                      resolve_case{"g;x=1/./y", "http://a/b/c/g;x=1/y"},
                      resolve_case{"g;x=1/../y", "http://a/b/c/y"},
                      resolve_case{"g?y/./x", "http://a/b/c/g?y/./x"},
                      resolve_case{"g#s/../x", "http://a/b/c/g#s/../x"}));

TEST(url_resolve_user, relative_reference_keeps_user_information) {
  const auto base = url::parse("http://u:p@h/a/b").value();
  EXPECT_EQ(base.resolve(url::parse("c").value()).string(), "http://u:p@h/a/c");
  EXPECT_EQ(base.resolve(url::parse("//other/x").value()).string(), "http://other/x");
}

}  // namespace
}  // namespace fanfetch

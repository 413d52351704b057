#include "proxy/settings.hpp"

#include <gtest/gtest.h>

#include <map>

#include "proxy/route.hpp"

namespace fanfetch::proxy {
namespace {

using env_map = std::map<std::string, std::string, std::less<>>;

settings from_map(const env_map& env) {
  return settings::from([&env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

// The endpoint written back as one string, "direct", or the text of why it cannot be used.
std::string describe(const proxy_setting& setting) {
  if (!setting) return "direct";
  if (!*setting) return setting->err().text;
  const endpoint* e = &setting->value();
  std::string user;
  if (e->user) {
    user = e->user->username;
    if (e->user->has_password) user += ":" + e->user->password;
    user += "@";
  }
  return e->scheme + "://" + user + e->address();
}

struct settings_case {
  env_map env;
  const char* http;
  const char* https;
};

class proxy_settings : public ::testing::TestWithParam<settings_case> {};

TEST_P(proxy_settings, reads_the_proxy_for_each_scheme) {
  const auto& c = GetParam();
  const settings s = from_map(c.env);
  EXPECT_EQ(describe(s.http), c.http);
  EXPECT_EQ(describe(s.https), c.https);
}

INSTANTIATE_TEST_SUITE_P(
    table, proxy_settings,
    ::testing::Values(
        settings_case{{}, "direct", "direct"},
        settings_case{{{"HTTP_PROXY", "http://p.test:3128"}}, "http://p.test:3128", "direct"},
        settings_case{{{"http_proxy", "http://p.test:3128"}}, "http://p.test:3128", "direct"},
        // The upper-case name wins; an empty value counts as unset.
        settings_case{{{"HTTP_PROXY", "http://a.test"}, {"http_proxy", "http://b.test"}},
                      "http://a.test:80", "direct"},
        settings_case{{{"HTTP_PROXY", ""}, {"http_proxy", "http://b.test"}}, "http://b.test:80",
                      "direct"},
        settings_case{{{"HTTPS_PROXY", "https://a.test"}, {"https_proxy", "http://b.test"}},
                      "direct", "https://a.test:443"},
        settings_case{{{"https_proxy", "socks5://u:pw@s.test"}}, "direct",
                      "socks5://u:pw@s.test:1080"},
        settings_case{{{"HTTP_PROXY", "socks5://u@s.test:9050"}}, "socks5://u@s.test:9050",
                      "direct"},
        // socks5h: SOCKS5 with names resolved by the proxy, as our SOCKS5 always asks.
        settings_case{{{"HTTP_PROXY", "socks5h://u:pw@s.test"}, {"HTTPS_PROXY", "SOCKS5H://s.test:9050"}},
                      "socks5h://u:pw@s.test:1080", "socks5h://s.test:9050"},
        settings_case{{{"HTTP_PROXY", "HTTP://P.test:1"}}, "http://P.test:1", "direct"},
        // Without a usable scheme the value is read again after "http://".
        settings_case{{{"HTTP_PROXY", "127.0.0.1:3128"}}, "http://127.0.0.1:3128", "direct"},
        settings_case{{{"HTTP_PROXY", "p.test:3128"}}, "http://p.test:3128", "direct"},
        settings_case{{{"HTTP_PROXY", "p.test"}}, "http://p.test:80", "direct"},
        settings_case{{{"HTTP_PROXY", "u:pw@p.test"}}, "http://u:pw@p.test:80", "direct"},
        settings_case{{{"HTTP_PROXY", "ftp://p.test"}}, "http://ftp:80", "direct"},
        settings_case{{{"HTTP_PROXY", "http://[::1]:3128/"}}, "http://[::1]:3128", "direct"},
        settings_case{{{"HTTP_PROXY", "http://münchen.test"}}, "http://xn--mnchen-3ya.test:80",
                      "direct"},
        // A value that cannot be used says why, naming the variable read and never the
        // password; the other scheme's setting is unaffected.
        settings_case{{{"HTTP_PROXY", "http://p.test/%zz"}, {"HTTPS_PROXY", "https://p.test"}},
                      "proxy setting HTTP_PROXY: parse \"http://p.test/%zz\": "
                      "invalid URL escape \"%zz\"",
                      "https://p.test:443"},
        settings_case{{{"http_proxy", "127.0.0.1:abc"}},
                      "proxy setting http_proxy: parse \"http://127.0.0.1:abc\": "
                      "invalid port \":abc\" after host",
                      "direct"},
        // A value with a scheme of its own is read as written, not as the host "http".
        settings_case{{{"HTTPS_PROXY", "http://127.0.0.1:abc"}},
                      "direct",
                      "proxy setting HTTPS_PROXY: parse \"http://127.0.0.1:abc\": "
                      "invalid port \":abc\" after host"},
        settings_case{{{"HTTP_PROXY", "http://u:pw@p.test:3128\n"}},
                      "proxy setting HTTP_PROXY: parse \"http://u:***@p.test:3128\\n\": "
                      "url: invalid control character in URL",
                      "direct"},
        settings_case{{{"HTTP_PROXY", "http://p.test/\x01"}},
                      "proxy setting HTTP_PROXY: parse \"http://p.test/\\x01\": "
                      "url: invalid control character in URL",
                      "direct"},
        settings_case{{{"HTTP_PROXY", "http://%zz"}},
                      "proxy setting HTTP_PROXY: parse \"http://%zz\": invalid URL escape \"%zz\"",
                      "direct"},
        // Faults inside the password: nothing of it is shown, not even a bad escape, a
        // control character or what follows an unescaped '/' or '#'.
        settings_case{{{"https_proxy", "http://u:se%zzcret@p.test:3128"}},
                      "direct",
                      "proxy setting https_proxy: invalid escape or character in user name or "
                      "password of \"http://u:***@p.test:3128\""},
        settings_case{{{"HTTPS_PROXY", "u:se\tcret@p.test"}},
                      "direct",
                      "proxy setting HTTPS_PROXY: invalid escape or character in user name or "
                      "password of \"http://u:***@p.test\""},
        settings_case{{{"HTTP_PROXY", "socks5://u:se/cr#et@p.test:3128/%zz"}},
                      "proxy setting HTTP_PROXY: parse \"socks5://u:***@p.test:3128/%zz\": "
                      "invalid URL escape \"%zz\"",
                      "direct"},
        settings_case{{{"HTTP_PROXY", "http://u:se/cret@p.test:3128"}},
                      "proxy setting HTTP_PROXY: invalid escape or character in user name or "
                      "password of \"http://u:***@p.test:3128\"",
                      "direct"},
        settings_case{{{"HTTP_PROXY", "http://"}},
                      "proxy setting HTTP_PROXY: no host in \"http://\"",
                      "direct"},
        settings_case{{{"HTTP_PROXY", "http://:3128"}},
                      "proxy setting HTTP_PROXY: no host in \"http://:3128\"", "direct"},
        settings_case{{{"https_proxy", "socks5://u:secret@:1080"}},
                      "direct",
                      "proxy setting https_proxy: no host in \"socks5://u:***@:1080\""}));

TEST(proxy_settings_env, bypass_list_and_cgi_flag) {
  auto s = from_map({{"NO_PROXY", "a.test"}, {"no_proxy", "b.test"}});
  EXPECT_TRUE(s.bypass.matches("a.test", "80"));
  EXPECT_FALSE(s.bypass.matches("b.test", "80"));
  EXPECT_FALSE(s.cgi);

  s = from_map({{"NO_PROXY", ""}, {"no_proxy", "b.test"}, {"REQUEST_METHOD", "GET"}});
  EXPECT_TRUE(s.bypass.matches("b.test", "80"));
  EXPECT_TRUE(s.cgi);

  EXPECT_FALSE(from_map({{"REQUEST_METHOD", ""}}).cgi);
}

TEST(proxy_settings_env, basic_credentials_are_the_decoded_user_information) {
  const auto credentials = [](std::string_view value) {
    return parse_endpoint("HTTP_PROXY", value)->basic_credentials();
  };
  EXPECT_EQ(credentials("http://u:pw@p.test"), "Basic dTpwdw==");
  EXPECT_EQ(credentials("http://u@p.test"), "Basic dTo=");
  EXPECT_EQ(credentials("http://a%20b:c%2Fd@p.test"), "Basic YSBiOmMvZA==");
  EXPECT_EQ(credentials("http://p.test"), "");
}

// Route choice: what each request of a URL looks like under a given environment.
struct route_case {
  env_map env;
  const char* url;
  // "direct", "forward", "tunnel" or "socks5"; or the error text.
  const char* kind;
  const char* target = "";
  const char* proxy_authorization = "";
  const char* pool_key = "";
};

class proxy_route : public ::testing::TestWithParam<route_case> {};

const char* kind_name(route_kind k) {
  switch (k) {
    case route_kind::direct: return "direct";
    case route_kind::forward: return "forward";
    case route_kind::tunnel: return "tunnel";
    case route_kind::socks5: return "socks5";
  }
  return "?";
}

TEST_P(proxy_route, is_chosen_by_scheme_bypass_and_cgi) {
  const auto& c = GetParam();
  const settings s = from_map(c.env);
  const url u = url::parse(c.url).value();
  auto r = choose_route(s, u);
  if (!r) {
    EXPECT_EQ(r.err().text, c.kind) << c.url;
    return;
  }
  EXPECT_EQ(kind_name(r->kind), std::string(c.kind)) << c.url;
  if (r->kind == route_kind::direct) return;
  EXPECT_EQ(r->request_target(u), c.target) << c.url;
  EXPECT_EQ(r->proxy_authorization(), c.proxy_authorization) << c.url;
  EXPECT_EQ(r->pool_key, c.pool_key) << c.url;
}

const env_map http_proxy = {{"HTTP_PROXY", "http://u:pw@p.test:3128"}};
const env_map both = {{"HTTP_PROXY", "http://u:pw@p.test:3128"},
                      {"HTTPS_PROXY", "http://u:pw@p.test:3128"}};
const env_map socks = {{"HTTP_PROXY", "socks5://u:pw@s.test"},
                       {"HTTPS_PROXY", "socks5://u:pw@s.test"}};
const env_map unusable = {{"http_proxy", "u:secret@p.test:abc"},
                          {"HTTPS_PROXY", "socks5://:1080"},
                          {"NO_PROXY", "bypassed.test"}};
constexpr const char* unusable_http =
    "proxy setting http_proxy: parse \"http://u:***@p.test:abc\": invalid port \":abc\" after "
    "host";
constexpr const char* unusable_https = "proxy setting HTTPS_PROXY: no host in \"socks5://:1080\"";
constexpr const char* refusal =
    "refusing to use HTTP_PROXY value in CGI environment; see https://httpoxy.org/";

INSTANTIATE_TEST_SUITE_P(
    table, proxy_route,
    ::testing::Values(
        route_case{{}, "http://origin.test/", "direct"},
        // Forwarded: absolute form with the Host header's host; one pool per proxy.
        route_case{http_proxy, "http://origin.test/a%20b?q=1#f", "forward",
                   "http://origin.test/a%20b?q=1", "Basic dTpwdw==", "via http://u@p.test:3128"},
        route_case{http_proxy, "http://user:secret@Origin.test:8080", "forward",
                   "http://Origin.test:8080/", "Basic dTpwdw==", "via http://u@p.test:3128"},
        route_case{http_proxy, "http://münchen.test/", "forward", "http://xn--mnchen-3ya.test/",
                   "Basic dTpwdw==", "via http://u@p.test:3128"},
        route_case{http_proxy, "http://[2001:db8::1]:81/", "forward", "http://[2001:db8::1]:81/",
                   "Basic dTpwdw==", "via http://u@p.test:3128"},
        route_case{{{"HTTP_PROXY", "p.test"}}, "http://origin.test/", "forward",
                   "http://origin.test/", "", "via http://p.test:80"},
        // The other scheme's proxy does not apply.
        route_case{http_proxy, "https://origin.test/", "direct"},
        route_case{{{"HTTPS_PROXY", "http://p.test"}}, "http://origin.test/", "direct"},
        // Tunnels and SOCKS5: origin form; one pool per proxy and origin.
        route_case{both, "https://origin.test/x?y", "tunnel", "/x?y", "",
                   "via http://u@p.test:3128 to https://origin.test:443"},
        route_case{socks, "http://origin.test/x", "socks5", "/x", "",
                   "via socks5://u@s.test:1080 to http://origin.test:80"},
        route_case{socks, "https://origin.test:8443/", "socks5", "/", "",
                   "via socks5://u@s.test:1080 to https://origin.test:8443"},
        route_case{{{"HTTP_PROXY", "socks5h://u:pw@s.test"}}, "http://origin.test/x", "socks5",
                   "/x", "", "via socks5h://u@s.test:1080 to http://origin.test:80"},
        route_case{{{"HTTPS_PROXY", "socks5h://s.test:9050"}}, "https://origin.test/", "socks5",
                   "/", "", "via socks5h://s.test:9050 to https://origin.test:443"},
        // Loopback and NO_PROXY go direct.
        route_case{both, "http://localhost:8080/", "direct"},
        route_case{both, "http://127.0.0.2/", "direct"},
        route_case{both, "https://[::1]/", "direct"},
        route_case{both, "http://LOCALHOST/", "forward", "http://LOCALHOST/", "Basic dTpwdw==",
                   "via http://u@p.test:3128"},
        route_case{{{"HTTP_PROXY", "p.test"}, {"NO_PROXY", "localhost"}}, "http://LOCALHOST/",
                   "direct"},
        route_case{{{"HTTP_PROXY", "p.test"}, {"NO_PROXY", "origin.test:80"}},
                   "http://origin.test/", "direct"},
        route_case{{{"HTTP_PROXY", "p.test"}, {"NO_PROXY", "origin.test:80"}},
                   "http://origin.test:8080/", "forward", "http://origin.test:8080/", "",
                   "via http://p.test:80"},
        route_case{{{"HTTPS_PROXY", "p.test"}, {"no_proxy", "origin.test:443"}},
                   "https://origin.test/", "direct"},
        // A setting that cannot be used fails the URLs it would serve, and only those.
        route_case{unusable, "http://origin.test/", unusable_http},
        route_case{unusable, "https://origin.test/", unusable_https},
        route_case{unusable, "http://LOCALHOST:8080/", unusable_http},
        route_case{unusable, "http://localhost:8080/", "direct"},
        route_case{unusable, "https://127.0.0.1/", "direct"},
        route_case{unusable, "http://[::1]/", "direct"},
        route_case{unusable, "https://www.bypassed.test/", "direct"},
        route_case{{{"HTTP_PROXY", "http://"}}, "https://origin.test/", "direct"},
        // CGI: an http proxy is refused for every "http" URL, loopback and bypassed ones too.
        route_case{{{"HTTP_PROXY", "p.test"}, {"REQUEST_METHOD", "GET"}}, "http://origin.test/",
                   refusal},
        route_case{{{"http_proxy", "p.test"}, {"REQUEST_METHOD", "POST"}, {"NO_PROXY", "*"}},
                   "http://localhost/", refusal},
        route_case{{{"HTTP_PROXY", "socks5://s.test"}, {"REQUEST_METHOD", "GET"}},
                   "http://origin.test/", refusal},
        route_case{{{"HTTPS_PROXY", "p.test"}, {"REQUEST_METHOD", "GET"}}, "http://origin.test/",
                   "direct"},
        route_case{{{"HTTP_PROXY", "p.test"}, {"HTTPS_PROXY", "p.test"}, {"REQUEST_METHOD", "GET"}},
                   "https://origin.test/", "tunnel", "/", "", "via http://p.test:80 to https://origin.test:443"},
        // An http proxy setting in CGI is refused whether or not it could be used.
        route_case{
            {{"HTTP_PROXY", "http://"}, {"REQUEST_METHOD", "GET"}}, "http://origin.test/", refusal},
        route_case{{{"http_proxy", "127.0.0.1:abc"}, {"REQUEST_METHOD", "GET"}},
                   "http://localhost/",
                   refusal}));

}  // namespace
}  // namespace fanfetch::proxy

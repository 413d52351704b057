"""Proxies from the environment: HTTP proxies (absolute-form requests), SOCKS5, NO_PROXY,
the CGI refusal, settings that cannot be used, and the texts of failures on the way to a
proxy.

Real peers (tinyproxy, microsocks, dante) resolve target names themselves; the origin is then
named "127.1" or "LOCALHOST", which reach loopback at the proxy but are neither the exact
name "localhost" nor a loopback IP literal, so the client does send them to the proxy.
Scripted proxies (raw_server) check exact bytes with names such as "origin.test" that
nothing ever resolves.
"""

import base64

import pytest

from support import netns
from support import rawserver as rs
from support.proxies import socks5_connect_request, socks5_steps
from support.runner import assert_success, fetch, fetch_one
from support.texts import REFUSED, by_platform

OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
BODY = b"through the proxy"
PAGE = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(BODY), BODY)


def basic(credentials):
    return "Basic " + base64.b64encode(credentials.encode()).decode()


def assert_secret_absent(res, secret):
    assert secret.encode() not in res.stdout + res.stderr, res.describe()


# HTTP proxy: a real peer -------------------------------------------------------
def test_tinyproxy_forwards_names_it_resolves_and_loopback_goes_direct(raw_server, tinyproxy):
    origin = raw_server(routes={"/data": PAGE})
    proxy = tinyproxy()
    urls = [f"http://127.1:{origin.port}/data", f"http://LOCALHOST:{origin.port}/data",
            f"http://127.0.0.1:{origin.port}/data"]
    res = fetch(*urls, env={"HTTP_PROXY": f"http://{proxy.address}"})
    for url in urls:
        assert any(line.endswith(" " + url) for line in res.results), res.describe()
    for line in res.results:
        assert_success(line, len(BODY), line.rsplit(" ", 1)[1])

    # The proxy saw the two names in absolute form, and only those.
    log = proxy.wait_for_log(f"GET http://LOCALHOST:{origin.port}/data HTTP/1.1")
    assert f"GET http://127.1:{origin.port}/data HTTP/1.1" in log
    assert f"GET http://LOCALHOST:{origin.port}/data HTTP/1.1" in log
    assert f"http://127.0.0.1:{origin.port}" not in log
    vias = sorted(b"\r\nvia: " in r.lower() for r in origin.all_requests)
    assert vias == [False, True, True], origin.all_requests


def test_tinyproxy_with_basic_auth(raw_server, tinyproxy):
    origin = raw_server(routes={"/": PAGE})
    proxy = tinyproxy(basic_auth=("bob", "s3cret"))
    url = f"http://127.1:{origin.port}/"

    res = fetch(url, env={"HTTP_PROXY": f"http://bob:s3cret@{proxy.address}"})
    assert_success(res.results[0], len(BODY), url)
    assert_secret_absent(res, "s3cret")

    # A wrong password gets the proxy's own refusal page; the origin is never asked.
    res = fetch(url, env={"HTTP_PROXY": f"http://bob:wrong@{proxy.address}"})
    assert res.results[0].endswith(" " + url), res.describe()
    assert_secret_absent(res, "wrong")
    assert origin.connection_count == 1


# HTTP proxy: exact bytes -------------------------------------------------------
FORWARD_CASES = [
    # (proxy user info, URL, request target, Host, Authorization, Proxy-Authorization, URL shown)
    ("", "http://origin.test/p?q=1#frag", "http://origin.test/p?q=1", "origin.test", None, None,
     None),
    ("bob:s3cret@", "http://origin.test:8080", "http://origin.test:8080/", "origin.test:8080",
     None, basic("bob:s3cret"), None),
    ("bob@", "http://user:pw@origin.test/a%2Fb", "http://origin.test/a%2Fb", "origin.test",
     basic("user:pw"), basic("bob:"), "http://user:***@origin.test/a%2Fb"),
    # Proxy user information is percent-decoded before it is encoded: "a b:c/d".
    ("a%20b:c%2Fd@", "http://[2001:db8::1]:81/", "http://[2001:db8::1]:81/", "[2001:db8::1]:81",
     None, basic("a b:c/d"), None),
]


@pytest.mark.parametrize("proxy_user,url,target,host,auth,proxy_auth,shown", FORWARD_CASES,
                         ids=["plain", "auth", "user-only", "encoded-ipv6"])
def test_forwarded_request_bytes(raw_server, proxy_user, url, target, host, auth, proxy_auth,
                                 shown):
    proxy = raw_server(rs.respond(OK))
    res = fetch(url, env={"HTTP_PROXY": f"http://{proxy_user}{proxy.host}"})
    assert_success(res.results[0], 2, shown or url)
    head = f"GET {target} HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanfetch/1.1\r\n"
    if auth:
        head += f"Authorization: {auth}\r\n"
    head += "Accept-Encoding: gzip\r\n"
    if proxy_auth:
        head += f"Proxy-Authorization: {proxy_auth}\r\n"
    assert proxy.requests == [[(head + "\r\n").encode()]]
    assert_secret_absent(res, "s3cret")


def test_forwarded_requests_share_the_proxy_connection_across_origins(raw_server):
    redirect = b"HTTP/1.1 302 Found\r\nLocation: http://b.test/end\r\nContent-Length: 0\r\n\r\n"
    proxy = raw_server(routes={"http://a.test/start": redirect, "http://b.test/end": OK})
    res = fetch("http://a.test/start", env={"HTTP_PROXY": f"http://{proxy.host}"})
    assert_success(res.results[0], 2, "http://a.test/start")
    assert [[r.split(b"\r\n")[0] for r in conn] for conn in proxy.requests] == [
        [b"GET http://a.test/start HTTP/1.1", b"GET http://b.test/end HTTP/1.1"]]


# Failures reaching the proxy ---------------------------------------------------
@pytest.mark.parametrize("scheme", ["http", "socks5", "socks5h"])
def test_unreachable_proxy(closed_port, scheme):
    env = {"HTTP_PROXY": f"{scheme}://bob:s3cret@127.0.0.1:{closed_port}"}
    res = fetch("http://origin.test/", env=env)
    assert res.results == [f'Get "http://origin.test/": proxyconnect tcp: '
                           f"dial tcp 127.0.0.1:{closed_port}: {REFUSED}"]
    assert_secret_absent(res, "s3cret")


def test_proxy_name_that_does_not_resolve(in_netns):
    # The proxy's name is asked of the suite's own DNS server (see test_unknown_host); the
    # origin's never is: the proxy would resolve it.
    res = in_netns(netns.Rig(), "http://origin.test/", env={"HTTP_PROXY": "proxy.invalid:3128"})
    assert res.results == ['Get "http://origin.test/": proxyconnect tcp: '
                           "dial tcp: lookup proxy.invalid: no such host"]
    assert {name for name, _ in res.dns_queries} == {"proxy.invalid"}


# Settings that cannot be used -------------------------------------------------
UNUSABLE_CASES = [
    # (variable, value, why it cannot be used)
    ("HTTP_PROXY", "127.0.0.1:abc",
     'parse "http://127.0.0.1:abc": invalid port ":abc" after host'),
    ("http_proxy", "http://127.0.0.1:3128\n",
     'parse "http://127.0.0.1:3128\\n": url: invalid control character in URL'),
    ("HTTPS_PROXY", "http://bob:s3cret%zz@127.0.0.1:3128",
     'invalid escape or character in user name or password of "http://bob:***@127.0.0.1:3128"'),
    ("https_proxy", "socks5://:1080", 'no host in "socks5://:1080"'),
]


@pytest.mark.parametrize("variable,value,why", UNUSABLE_CASES,
                         ids=["bad-port", "line-feed", "bad-password", "no-host"])
def test_unusable_setting_fails_the_urls_it_would_serve(raw_server, variable, value, why):
    origin = raw_server(routes={"/": OK})
    scheme = variable.lower().removesuffix("_proxy")
    served = f"{scheme}://LOCALHOST:{origin.port}/"
    # Not this setting's to serve: a loopback address, or the other scheme.
    direct = (f"http://127.0.0.1:{origin.port}/" if scheme == "http"
              else f"http://LOCALHOST:{origin.port}/")
    res = fetch(served, direct, env={variable: value})
    failed = [line for line in res.results if line.startswith("Get ")]
    # Windows' environment names ignore case: the upper-case name, asked first, finds the value.
    named = by_platform(variable, variable.upper())
    assert failed == [f'Get "{served}": proxy setting {named}: {why}'], res.describe()
    assert_success(next(line for line in res.results if line not in failed), 2, direct)
    assert origin.connection_count == 1
    assert_secret_absent(res, "s3cret")
    assert_secret_absent(res, "%zz")


# NO_PROXY and loopback ---------------------------------------------------------
BYPASS_CASES = [
    # (NO_PROXY variable and value, host in the URL, reached directly)
    (None, "127.0.0.1", True),
    (None, "localhost", True),
    (None, "LOCALHOST", False),
    (("NO_PROXY", "localhost"), "LOCALHOST", True),
    (("no_proxy", "localhost"), "LOCALHOST", True),
    (("NO_PROXY", "*"), "LOCALHOST", True),
    (("NO_PROXY", "other.test, LocalHost:{port}"), "LOCALHOST", True),
    (("NO_PROXY", "localhost:1"), "LOCALHOST", False),
    (("NO_PROXY", ".localhost"), "LOCALHOST", False),
    (("NO_PROXY", "127.0.0.0/8"), "127.1", False),  # a name to the client, not an address
]


@pytest.mark.parametrize("no_proxy,host,direct", BYPASS_CASES,
                         ids=[f"{c[0][1] if c[0] else '-'}:{c[1]}" for c in BYPASS_CASES])
def test_bypass(raw_server, closed_port, no_proxy, host, direct):
    origin = raw_server(routes={"/": OK})
    env = {"HTTP_PROXY": f"http://127.0.0.1:{closed_port}"}
    if no_proxy:
        env[no_proxy[0]] = no_proxy[1].format(port=origin.port)
    url = f"http://{host}:{origin.port}/"
    line = fetch_one(url, env=env)
    if direct:
        assert_success(line, 2, url)
    else:
        assert line == (f'Get "{url}": proxyconnect tcp: '
                        f"dial tcp 127.0.0.1:{closed_port}: {REFUSED}")


# CGI ---------------------------------------------------------------------------
# Refused whether or not the value could be used: in CGI it may come from a request's header.
@pytest.mark.parametrize("var,value", [("HTTP_PROXY", "http://bob:s3cret@{proxy}"),
                                       ("http_proxy", "http://bob:s3cret@{proxy}"),
                                       ("HTTP_PROXY", "http://bob:s3cret@{proxy}/%zz")],
                         ids=["HTTP_PROXY", "http_proxy", "unusable"])
def test_cgi_refuses_an_http_proxy(raw_server, var, value):
    origin = raw_server(routes={"/": OK})
    proxy = raw_server(rs.respond(OK))
    url = f"http://127.0.0.1:{origin.port}/"
    res = fetch(url, env={"REQUEST_METHOD": "GET", var: value.format(proxy=proxy.host)})
    assert res.results == [f'Get "{url}": refusing to use HTTP_PROXY value in CGI environment; '
                           "see https://httpoxy.org/"]
    assert origin.connection_count == 0 and proxy.connection_count == 0
    assert_secret_absent(res, "s3cret")


def test_cgi_without_an_http_proxy_goes_direct(raw_server):
    origin = raw_server(routes={"/": OK})
    url = f"http://127.0.0.1:{origin.port}/"
    env = {"REQUEST_METHOD": "GET", "HTTPS_PROXY": "http://127.0.0.1:9"}
    assert_success(fetch_one(url, env=env), 2, url)


# SOCKS5: a real peer -----------------------------------------------------------
def test_microsocks_without_and_with_login(raw_server, microsocks):
    origin = raw_server(routes={"/data": PAGE})
    url = f"http://127.1:{origin.port}/data"
    open_proxy = microsocks()
    res = fetch(url, env={"HTTP_PROXY": f"socks5://{open_proxy.address}"})
    assert_success(res.results[0], len(BODY), url)

    guarded = microsocks(auth=("bob", "s3cret"))
    res = fetch(url, env={"HTTP_PROXY": f"socks5://bob:s3cret@{guarded.address}"})
    assert_success(res.results[0], len(BODY), url)
    assert_secret_absent(res, "s3cret")
    # Origin-form requests: the proxy only relays bytes.
    assert all(r.startswith(b"GET /data HTTP/1.1\r\nHost: 127.1:") for r in origin.all_requests)


def test_microsocks_failures(raw_server, microsocks, closed_port):
    origin = raw_server(routes={"/": OK})
    guarded = microsocks(auth=("bob", "s3cret"))
    url = f"http://127.1:{origin.port}/"
    prefix = f'Get "{url}": socks5 proxy {guarded.address}: '

    res = fetch(url, env={"HTTP_PROXY": f"socks5://bob:wrong@{guarded.address}"})
    assert res.results == [prefix + "username/password authentication failed"]
    assert_secret_absent(res, "wrong")
    res = fetch(url, env={"HTTP_PROXY": f"socks5://{guarded.address}"})
    assert res.results == [prefix + "no acceptable authentication method"]

    open_proxy = microsocks()
    refused = f"http://127.1:{closed_port}/"
    assert fetch_one(refused, env={"HTTP_PROXY": f"socks5://{open_proxy.address}"}) == (
        f'Get "{refused}": socks5 proxy {open_proxy.address}: '
        f"connect to 127.1:{closed_port}: connection refused")
    assert origin.connection_count == 0


# SOCKS5 through dante: socks5h names a SOCKS5 proxy that resolves names, which ours
# always lets it do, so both schemes pass the name and dante resolves it.
DANTE_CASES = [
    # (proxy scheme, URL scheme)
    ("socks5", "http"),
    ("socks5h", "http"),
    ("socks5", "https"),
    ("socks5h", "https"),
]


@pytest.mark.parametrize("proxy_scheme,url_scheme", DANTE_CASES,
                         ids=[f"{c[0]}-{c[1]}" for c in DANTE_CASES])
def test_dante(raw_server, tls_server, pki, dante, proxy_scheme, url_scheme):
    if url_scheme == "https":
        origin = tls_server(routes={"/data": PAGE}, ctx=pki.server_context(pki.cert("localhost")))
    else:
        origin = raw_server(routes={"/data": PAGE})
    proxy = dante()
    url = f"{url_scheme}://LOCALHOST:{origin.port}/data"
    env = {**pki.env, f"{url_scheme.upper()}_PROXY": f"{proxy_scheme}://{proxy.address}"}
    assert_success(fetch_one(url, env=env), len(BODY), url)
    # An origin-form request: the proxy only relays bytes.
    [request] = origin.all_requests
    assert request.startswith(b"GET /data HTTP/1.1\r\nHost: LOCALHOST:%d\r\n" % origin.port)


# SOCKS5: exact bytes -----------------------------------------------------------
@pytest.mark.parametrize("scheme", ["socks5", "socks5h"])
def test_socks5_passes_the_name_unresolved_and_logs_in(raw_server, scheme):
    record = {}
    proxy = raw_server([socks5_steps(record, method=0x02), rs.recv_request(), rs.send(OK)])
    url = "http://origin.test:8080/p?q"
    res = fetch(url, env={"HTTP_PROXY": f"{scheme}://bob:s3cret@{proxy.host}"})
    assert_success(res.results[0], 2, url)
    assert record == {
        "greeting": b"\x05\x02\x00\x02",
        "login": b"\x01\x03bob\x06s3cret",
        "request": socks5_connect_request("origin.test", 8080),
    }
    assert proxy.requests == [[b"GET /p?q HTTP/1.1\r\nHost: origin.test:8080\r\n"
                               b"User-Agent: fanfetch/1.1\r\nAccept-Encoding: gzip\r\n\r\n"]]
    assert_secret_absent(res, "s3cret")


# The texts name the protocol spoken, SOCKS5, under either scheme.
@pytest.mark.parametrize("scheme", ["socks5", "socks5h"])
def test_socks5_refusal_text(raw_server, scheme):
    record = {}
    proxy = raw_server([socks5_steps(record, reply=0x02)])
    line = fetch_one("http://origin.test/", env={"HTTP_PROXY": f"{scheme}://{proxy.host}"})
    assert line == (f'Get "http://origin.test/": socks5 proxy {proxy.host}: '
                    "connect to origin.test:80: connection not allowed by ruleset")
    assert record["greeting"] == b"\x05\x01\x00"


def test_socks5_connections_are_pooled_per_origin(raw_server):
    # a.test redirects to b.test and then back to a.test: through SOCKS5 each origin has
    # its own connection, and the second request to a.test reuses the first one.
    records = [{}, {}]
    to_b = b"HTTP/1.1 302 Found\r\nLocation: http://b.test/\r\nContent-Length: 0\r\n\r\n"
    to_a = b"HTTP/1.1 302 Found\r\nLocation: http://a.test/end\r\nContent-Length: 0\r\n\r\n"
    proxy = raw_server(per_connection=[
        [socks5_steps(records[0]), rs.recv_request(), rs.send(to_b), rs.recv_request(),
         rs.send(OK)],
        [socks5_steps(records[1]), rs.recv_request(), rs.send(to_a), rs.drain()],
    ])
    res = fetch("http://a.test/", env={"HTTP_PROXY": f"socks5://{proxy.host}"})
    assert_success(res.results[0], 2, "http://a.test/")
    assert [r["request"] for r in records] == [socks5_connect_request("a.test", 80),
                                               socks5_connect_request("b.test", 80)]
    assert [len(conn) for conn in proxy.requests] == [2, 1]

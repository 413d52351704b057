"""https URLs through proxies (CONNECT tunnels and SOCKS5, TLS to the origin inside), and
proxies that are themselves reached over TLS.

Real peers (tinyproxy, microsocks, nginx) name the origin "LOCALHOST": it reaches loopback
at the proxy, the client does send it to the proxy, and a certificate for "localhost"
matches it. Scripted proxies (raw_server) check exact bytes and then play the origin on
the same connection, with a certificate for a name such as "origin.test" that nothing
ever resolves.
"""

import base64

import pytest

from support import rawserver as rs
from support.proxies import socks5_connect_request, socks5_steps
from support.runner import assert_success, fetch, fetch_one
from support.texts import REFUSED
from support.tls_inside import start_tls_inside

BODY = b"through the tunnel"
PAGE = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(BODY), BODY)
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"
VERIFY = "tls: failed to verify certificate: x509: "


def basic(credentials):
    return "Basic " + base64.b64encode(credentials.encode()).decode()


def assert_secret_absent(res, secret):
    assert secret.encode() not in res.stdout + res.stderr, res.describe()


def connect_head(authority, proxy_auth=None):
    head = f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n"
    if proxy_auth:
        head += f"Proxy-Authorization: {proxy_auth}\r\n"
    return (head + "\r\n").encode()


def start_tls(ctx, record):
    """A step that makes the rest of the connection a TLS server with `ctx`: the proxy has
    handed the connection to the origin. What the handshake settled goes into `record`."""

    def step(c):
        assert c._buf == b"", f"client sent {c._buf!r} before the tunnel was open"
        names = record.setdefault("sni", [])
        ctx.sni_callback = lambda _sock, name, _ctx: names.append(name)
        c.sock.settimeout(10)
        c.sock = ctx.wrap_socket(c.sock, server_side=True)
        c.sock.settimeout(None)
        record["alpn"] = c.sock.selected_alpn_protocol()

    return step


# CONNECT: a real peer ----------------------------------------------------------
def test_tinyproxy_tunnels_to_a_tls_origin_and_the_tunnel_is_reused(tls_server, pki, tinyproxy):
    sni = []
    origin = tls_server(sni=sni, routes={
        "/start": b"HTTP/1.1 302 Found\r\nLocation: /data\r\nContent-Length: 0\r\n\r\n",
        "/data": PAGE,
    }, ctx=pki.server_context(pki.cert("localhost")))
    proxy = tinyproxy()
    url = f"https://LOCALHOST:{origin.port}/start"
    res = fetch(url, env={**pki.env, "HTTPS_PROXY": f"http://{proxy.address}"})
    assert_success(res.results[0], len(BODY), url)

    # One tunnel carried both requests, in origin form, inside TLS with the name as SNI.
    log = proxy.wait_for_log(f"CONNECT LOCALHOST:{origin.port} HTTP/1.1")
    assert log.count("CONNECT LOCALHOST") == 1, log
    assert origin.connection_count == 1
    assert [r.split(b"\r\n")[:2] for r in origin.all_requests] == [
        [b"GET /start HTTP/1.1", b"Host: LOCALHOST:%d" % origin.port],
        [b"GET /data HTTP/1.1", b"Host: LOCALHOST:%d" % origin.port]]
    assert [s.lower() for s in sni] == ["localhost"]
    assert origin.connections[0].alpn == "http/1.1"


def test_tinyproxy_tunnel_with_basic_auth(tls_server, pki, tinyproxy):
    origin = tls_server(routes={"/": PAGE}, ctx=pki.server_context(pki.cert("localhost")))
    proxy = tinyproxy(basic_auth=("bob", "s3cret"))
    url = f"https://LOCALHOST:{origin.port}/"

    res = fetch(url, env={**pki.env, "HTTPS_PROXY": f"http://bob:s3cret@{proxy.address}"})
    assert_success(res.results[0], len(BODY), url)
    assert_secret_absent(res, "s3cret")

    # Refused: the reason phrase of the proxy's 407 (tinyproxy's own wording) is the
    # failure, and no tunnel opens.
    res = fetch(url, env={**pki.env, "HTTPS_PROXY": f"http://bob:wrong@{proxy.address}"})
    assert res.results == [f'Get "{url}": Unauthorized']
    assert_secret_absent(res, "wrong")
    assert origin.connection_count == 1


def start_h2_origin(nginx, pem, sizes):
    """A real nginx speaking HTTP/2 over TLS with the certificate in `pem`, serving files of
    the given sizes; returns it and its URLs (named "LOCALHOST") with their sizes."""
    origin = nginx(listen_extra="ssl http2",
                   server_extra=f"ssl_certificate {pem}; ssl_certificate_key {pem};")
    for name, n in sizes.items():
        origin.write(name, b"x" * n)
    origin.start()
    return origin, {f"https://LOCALHOST:{origin.port}/{name}": n for name, n in sizes.items()}


def assert_one_h2_tunnel(res, urls, origin, proxy):
    assert len(res.results) == len(urls), res.describe()
    for line in res.results:
        url = line.rsplit(" ", 1)[1]
        assert_success(line, urls[url], url)
    log = origin.access_log()
    assert log.count('HTTP/2.0" 200') == len(urls), log
    # The requests shared one HTTP/2 connection, so one tunnel.
    assert proxy.wait_for_log("CONNECT LOCALHOST").count("CONNECT LOCALHOST") == 1


def localhost_pem(pki, tmp_path):
    pem = tmp_path / "localhost.pem"
    pki.cert("localhost").private_key_and_cert_chain_pem.write_to_path(str(pem))
    return pem


def test_http2_inside_the_tunnel(nginx, pki, tinyproxy, tmp_path):
    origin, urls = start_h2_origin(nginx, localhost_pem(pki, tmp_path),
                                   {"a.txt": 5, "b.bin": 70000, "c.txt": 1})
    proxy = tinyproxy()
    res = fetch(*urls, env={**pki.env, "HTTPS_PROXY": f"http://{proxy.address}"})
    assert_one_h2_tunnel(res, urls, origin, proxy)


# CONNECT: exact bytes ----------------------------------------------------------
TUNNEL_CASES = [
    # (proxy user info, URL, CONNECT authority, Proxy-Authorization,
    #  then inside the tunnel: request target, Host, Authorization)
    ("", "https://origin.test/p?q=1#f", "origin.test:443", None,
     "/p?q=1", "origin.test", None),
    ("bob:s3cret@", "https://origin.test:8443", "origin.test:8443", basic("bob:s3cret"),
     "/", "origin.test:8443", None),
    ("bob@", "https://user:pw@origin.test/", "origin.test:443", basic("bob:"),
     "/", "origin.test", basic("user:pw")),
    ("", "https://[2001:db8::1]:8443/", "[2001:db8::1]:8443", None,
     "/", "[2001:db8::1]:8443", None),
]


@pytest.mark.parametrize("proxy_user,url,authority,proxy_auth,target,host,auth", TUNNEL_CASES,
                         ids=["plain", "auth", "user-only", "ipv6"])
def test_connect_request_bytes_and_tls_inside(raw_server, pki, proxy_user, url, authority,
                                              proxy_auth, target, host, auth):
    tls = {}
    ctx = pki.server_context(pki.cert("origin.test", "2001:db8::1"))
    proxy = raw_server([rs.recv_request(), rs.send(ESTABLISHED), start_tls(ctx, tls),
                        rs.recv_request(), rs.send(OK)])
    res = fetch(url, env={**pki.env, "HTTPS_PROXY": f"http://{proxy_user}{proxy.host}"})
    assert_success(res.results[0], 2, url.replace("user:pw@", "user:***@"))
    assert_secret_absent(res, "s3cret")

    # Proxy credentials go with the CONNECT only; inside the tunnel the origin gets an
    # origin-form request with its own Authorization, if any.
    inside = f"GET {target} HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanfetch/1.1\r\n"
    if auth:
        inside += f"Authorization: {auth}\r\n"
    inside += "Accept-Encoding: gzip\r\n\r\n"
    assert proxy.requests == [[connect_head(authority, proxy_auth), inside.encode()]]
    # No server name for an address; the certificate is checked against it all the same.
    sni = [None] if "[" in url else ["origin.test"]
    assert tls == {"sni": sni, "alpn": "http/1.1"}


# (id, proxy script after reading CONNECT, cause)
REFUSAL_CASES = [
    ("forbidden", [rs.send(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")], "Forbidden"),
    ("no-reason", [rs.send(b"HTTP/1.1 502 \r\nContent-Length: 0\r\n\r\n")],
     "proxy refused CONNECT with status 502"),
    ("data-before-use", [rs.send(ESTABLISHED + b"\x16\x03\x01")],
     "http: proxy sent data before the tunnel was used"),
    ("closed-without-answer", [rs.close()], "EOF"),
    ("closed-mid-answer", [rs.send(b"HTTP/1.1 200 Connection est"), rs.close()],
     "unexpected EOF"),
    ("not-http", [rs.send(b"SSH-2.0-OpenSSH_9.2\r\n\r\n")],
     'malformed HTTP response "SSH-2.0-OpenSSH_9.2"'),
]


@pytest.mark.parametrize("script,cause", [c[1:] for c in REFUSAL_CASES],
                         ids=[c[0] for c in REFUSAL_CASES])
def test_connect_refused_or_broken(raw_server, pki, script, cause):
    proxy = raw_server([rs.recv_request()] + script + [rs.drain()])
    url = "https://origin.test/"
    res = fetch(url, env={**pki.env, "HTTPS_PROXY": f"http://bob:s3cret@{proxy.host}"})
    assert res.results == [f'Get "{url}": {cause}'], res.describe()
    assert_secret_absent(res, "s3cret")
    assert proxy.requests[0] == [connect_head("origin.test:443", basic("bob:s3cret"))]


def test_origin_certificate_is_verified_inside_the_tunnel(raw_server, pki):
    ctx = pki.server_context(pki.cert("other.test"))
    proxy = raw_server([rs.recv_request(), rs.send(ESTABLISHED), start_tls(ctx, {}),
                        rs.recv_request(), rs.send(OK)])
    url = "https://origin.test/"
    line = fetch_one(url, env={**pki.env, "HTTPS_PROXY": f"http://{proxy.host}"})
    assert line == f'Get "{url}": {VERIFY}certificate is valid for other.test, not origin.test'
    assert len(proxy.requests[0]) == 1


# SOCKS5 ------------------------------------------------------------------------
def test_microsocks_to_a_tls_origin(tls_server, pki, microsocks):
    sni = []
    origin = tls_server(routes={"/": PAGE}, sni=sni, ctx=pki.server_context(pki.cert("localhost")))
    proxy = microsocks(auth=("bob", "s3cret"))
    url = f"https://LOCALHOST:{origin.port}/"
    res = fetch(url, env={**pki.env, "HTTPS_PROXY": f"socks5://bob:s3cret@{proxy.address}"})
    assert_success(res.results[0], len(BODY), url)
    assert_secret_absent(res, "s3cret")
    assert [s.lower() for s in sni] == ["localhost"]
    assert origin.all_requests[0].startswith(b"GET / HTTP/1.1\r\nHost: LOCALHOST:%d\r\n"
                                             % origin.port)


def test_socks5_names_the_https_origin_and_tls_runs_inside(raw_server, pki):
    record, tls = {}, {}
    ctx = pki.server_context(pki.cert("origin.test"))
    proxy = raw_server([socks5_steps(record), start_tls(ctx, tls), rs.recv_request(),
                        rs.send(OK)])
    url = "https://origin.test/x"
    assert_success(fetch_one(url, env={**pki.env, "HTTPS_PROXY": f"socks5://{proxy.host}"}),
                   2, url)
    assert record["request"] == socks5_connect_request("origin.test", 443)
    assert tls == {"sni": ["origin.test"], "alpn": "http/1.1"}
    assert proxy.requests[0][0].startswith(b"GET /x HTTP/1.1\r\nHost: origin.test\r\n")


# Proxies reached over TLS ------------------------------------------------------
def test_https_proxy_forwards_http_urls_over_tls(tls_server, pki):
    sni = []
    proxy = tls_server(rs.respond(OK), sni=sni,
                       ctx=pki.server_context(pki.cert("localhost"), alpn=("h2", "http/1.1")))
    url = "http://origin.test/p?q=1"
    env = {**pki.env, "HTTP_PROXY": f"https://bob:s3cret@localhost:{proxy.port}"}
    res = fetch(url, env=env)
    assert_success(res.results[0], 2, url)
    assert_secret_absent(res, "s3cret")
    # The proxy is offered HTTP/1.1 only, and gets absolute-form requests.
    (conn,) = proxy.connections
    assert conn.alpn == "http/1.1"
    assert sni == ["localhost"]
    assert proxy.requests == [[
        b"GET http://origin.test/p?q=1 HTTP/1.1\r\nHost: origin.test\r\n"
        b"User-Agent: fanfetch/1.1\r\nAccept-Encoding: gzip\r\n"
        + f"Proxy-Authorization: {basic('bob:s3cret')}\r\n\r\n".encode()]]


# (id, proxy server factory, cause after "proxyconnect tcp: ")
PROXY_TLS_FAILURES = [
    ("unknown-authority",
     lambda rsv, p: rsv(rs.respond(OK), tls=p.server_context(p.cert("localhost", untrusted=True))),
     VERIFY + "certificate signed by unknown authority"),
    ("other-name",
     lambda rsv, p: rsv(rs.respond(OK), tls=p.server_context(p.cert("proxy.test"))),
     VERIFY + "certificate is valid for proxy.test, not localhost"),
    ("plain-http-proxy",
     lambda rsv, p: rsv([lambda c: c.sock.recv(65536),
                         rs.send(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")]),
     "http: server gave HTTP response to HTTPS client"),
]


@pytest.mark.parametrize("make_proxy,cause", [c[1:] for c in PROXY_TLS_FAILURES],
                         ids=[c[0] for c in PROXY_TLS_FAILURES])
def test_https_proxy_tls_failures(raw_server, pki, make_proxy, cause):
    proxy = make_proxy(raw_server, pki)
    url = "http://origin.test/"
    res = fetch(url, env={**pki.env, "HTTP_PROXY": f"https://bob:s3cret@localhost:{proxy.port}"})
    assert res.results == [f'Get "{url}": proxyconnect tcp: {cause}'], res.describe()
    assert_secret_absent(res, "s3cret")
    assert proxy.all_requests == []


def test_https_url_through_an_https_proxy_runs_tls_inside_tls(tls_server, pki):
    tls = {}
    origin_ctx = pki.server_context(pki.cert("origin.test"))
    proxy = tls_server([rs.recv_request(), rs.send(ESTABLISHED), start_tls_inside(origin_ctx, tls),
                        rs.recv_request(),
                        rs.send(b"HTTP/1.1 302 Found\r\nLocation: /data\r\n"
                                b"Content-Length: 0\r\n\r\n"),
                        rs.recv_request(), rs.send(OK)],
                       ctx=pki.server_context(pki.cert("localhost"), alpn=("h2", "http/1.1")))
    url = "https://origin.test/start"
    res = fetch(url, env={**pki.env, "HTTPS_PROXY": f"https://bob:s3cret@localhost:{proxy.port}"})
    assert_success(res.results[0], 2, url)
    assert_secret_absent(res, "s3cret")

    # One connection to the proxy, TLS to it offering HTTP/1.1 only; the CONNECT with the
    # proxy's credentials inside that; the origin's own TLS inside the tunnel, kept for the
    # redirect's second request.
    (conn,) = proxy.connections
    assert conn.alpn == "http/1.1"
    connect, first, second = proxy.requests[0]
    assert connect == connect_head("origin.test:443", basic("bob:s3cret"))
    assert first == (b"GET /start HTTP/1.1\r\nHost: origin.test\r\nUser-Agent: fanfetch/1.1\r\n"
                     b"Accept-Encoding: gzip\r\n\r\n")
    assert second.startswith(b"GET /data HTTP/1.1\r\nHost: origin.test\r\n")
    assert tls == {"sni": ["origin.test"], "alpn": "http/1.1"}


# (id, proxy script after the tunnel is open, cause)
TLS_INSIDE_TLS_FAILURES = [
    ("origin-certificate",
     lambda p: [start_tls_inside(p.server_context(p.cert("other.test")), {})],
     VERIFY + "certificate is valid for other.test, not origin.test"),
    ("proxy-closes-in-handshake", lambda p: [lambda c: c.sock.recv(1), rs.close()], "EOF"),
]


@pytest.mark.parametrize("script,cause", [c[1:] for c in TLS_INSIDE_TLS_FAILURES],
                         ids=[c[0] for c in TLS_INSIDE_TLS_FAILURES])
def test_tls_inside_tls_failures(tls_server, pki, script, cause):
    proxy = tls_server([rs.recv_request(), rs.send(ESTABLISHED)] + script(pki) + [rs.drain()],
                       ctx=pki.server_context(pki.cert("localhost")))
    url = "https://origin.test/"
    res = fetch(url, env={**pki.env, "HTTPS_PROXY": f"https://bob:s3cret@localhost:{proxy.port}"})
    assert res.results == [f'Get "{url}": {cause}'], res.describe()
    assert_secret_absent(res, "s3cret")
    assert len(proxy.requests[0]) == 1  # the CONNECT only


def test_http2_inside_tls_inside_tls_through_real_peers(nginx, nginx_tls_front, pki, tinyproxy,
                                                        tmp_path):
    # nginx ends the TLS to the proxy and hands the bytes to tinyproxy, which opens the
    # tunnel to an nginx speaking HTTP/2 over TLS.
    pem = localhost_pem(pki, tmp_path)
    # Larger than the HTTP/2 windows, so the writer sends WINDOW_UPDATEs while the reader
    # reads: both directions of the inner TLS are busy at once.
    origin, urls = start_h2_origin(nginx, pem, {"a.txt": 5, "b.bin": 20_000_000, "c.txt": 1})
    proxy = tinyproxy(basic_auth=("bob", "s3cret"))
    front = nginx_tls_front(upstream_port=proxy.port, pem=pem)

    env = {**pki.env, "HTTPS_PROXY": f"https://bob:s3cret@localhost:{front.port}"}
    res = fetch(*urls, env=env)
    assert_one_h2_tunnel(res, urls, origin, proxy)
    assert_secret_absent(res, "s3cret")


# Failures reaching the proxy ---------------------------------------------------
UNREACHABLE_CASES = [
    # (variable, proxy scheme, URL)
    ("HTTPS_PROXY", "http", "https://origin.test/"),
    ("HTTPS_PROXY", "socks5", "https://origin.test/"),
    ("HTTP_PROXY", "https", "http://origin.test/"),
]


@pytest.mark.parametrize("variable,proxy_scheme,url", UNREACHABLE_CASES,
                         ids=[f"{c[1]}-proxy-{c[2].split(':')[0]}" for c in UNREACHABLE_CASES])
def test_unreachable_proxy(closed_port, variable, proxy_scheme, url):
    env = {variable: f"{proxy_scheme}://bob:s3cret@127.0.0.1:{closed_port}"}
    res = fetch(url, env=env)
    assert res.results == [f'Get "{url}": proxyconnect tcp: '
                           f"dial tcp 127.0.0.1:{closed_port}: {REFUSED}"]
    assert_secret_absent(res, "s3cret")

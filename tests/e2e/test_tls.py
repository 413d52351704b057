"""https URLs: TLS with certificate verification, HTTP/1.1 inside, and the failure lines.

The servers are Python ssl servers on loopback with certificates from the session's test
CA (see support/pki.py), which fanfetch trusts through SSL_CERT_FILE; raw (non-TLS)
servers stand in for peers that misbehave below TLS.
"""

import re
import ssl
import struct

import pytest

from support import rawserver as rs
from support.memory_tls import MemoryTLS
from support.pki import EXPIRED
from support.runner import WINDOWS, assert_success, fetch, fetch_one
from support.texts import READ_RESET

H = b"HTTP/1.1 200 OK\r\n"
BIG = bytes(range(256)) * 1200  # 300 KiB: many TLS records
# Past the first MiB a connection reads the socket in large pieces ahead of OpenSSL.
BULK = BIG * 8


def ok(body):
    return H + b"Content-Length: %d\r\n\r\n" % len(body) + body


def assert_failure(line, url, cause, prefix=None):
    """`cause`: the exact text after `prefix` (`Get "URL": ` unless given), or a compiled
    pattern for it."""
    prefix = prefix if prefix is not None else f'Get "{url}": '
    assert line.startswith(prefix), line
    if isinstance(cause, str):
        assert line == prefix + cause
    else:
        assert cause.fullmatch(line[len(prefix):]), line


def close_with_notify():
    """Ends the connection with a TLS close_notify before the TCP close."""
    def step(c):
        c.sock = c.sock.unwrap()
        c.close()
    return step


# --- success -------------------------------------------------------------------------

# (id, server script, byte count)
BODY_CASES = [
    ("content-length", rs.respond(ok(b"hello")), 5),
    ("content-length-many-records", rs.respond(ok(BIG)), len(BIG)),
    ("chunked", rs.respond(H + b"Transfer-Encoding: chunked\r\n\r\n"
                           + b"%x\r\n" % len(BIG) + BIG + b"\r\n0\r\n\r\n"), len(BIG)),
    # The end of a body read until close, with and without TLS's own close message.
    ("until-close-tcp-end", rs.respond(H + b"Connection: close\r\n\r\n" + BIG), len(BIG)),
    ("until-close-close-notify",
     rs.respond(H + b"Connection: close\r\n\r\n" + BIG) + [close_with_notify()], len(BIG)),
    ("content-length-bulk", rs.respond(ok(BULK)), len(BULK)),
    ("until-close-bulk-tcp-end", rs.respond(H + b"Connection: close\r\n\r\n" + BULK), len(BULK)),
    ("until-close-bulk-close-notify",
     rs.respond(H + b"Connection: close\r\n\r\n" + BULK) + [close_with_notify()], len(BULK)),
]


@pytest.mark.parametrize("script,nbytes", [c[1:] for c in BODY_CASES],
                         ids=[c[0] for c in BODY_CASES])
def test_trusted_certificate_gives_the_body_over_http1(tls_server, pki, script, nbytes):
    srv = tls_server(script, ctx=pki.server_context(alpn=("http/1.1",)))
    url = srv.url("/", host="localhost")
    assert_success(fetch_one(url, env=pki.env), nbytes, url)
    (conn,) = srv.connections
    # The client offers h2 too; a server that knows only HTTP/1.1 chooses that.
    assert conn.alpn == "http/1.1"
    assert conn.tls_version in ("TLSv1.2", "TLSv1.3")
    assert conn.requests[0].startswith(b"GET / HTTP/1.1\r\nHost: localhost:%d\r\n" % srv.port)


def test_tls12_only_server(tls_server, pki):
    srv = tls_server(rs.respond(ok(b"hello")),
                     ctx=pki.server_context(tls_version=ssl.TLSVersion.TLSv1_2))
    url = srv.url("/", host="localhost")
    assert_success(fetch_one(url, env=pki.env), 5, url)
    assert srv.connections[0].tls_version == "TLSv1.2"


def test_redirect_chain_reuses_one_tls_connection(tls_server, pki):
    srv = tls_server(routes={
        "/a": b"HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n",
        "/b": ok(b"landed"),
    })
    url = srv.url("/a", host="localhost")
    assert_success(fetch_one(url, env=pki.env), 6, url)
    assert srv.connection_count == 1
    assert [r.split(b"\r\n")[0] for r in srv.requests[0]] == [b"GET /a HTTP/1.1",
                                                               b"GET /b HTTP/1.1"]


@pytest.mark.parametrize("ending", [rs.close(), close_with_notify()], ids=["tcp-end", "close-notify"])
def test_pooled_tls_connection_closed_by_the_server_is_replaced(tls_server, pki, ending):
    # The first connection ends right after the redirect, which did not announce it; the
    # next request goes out on it from the pool, finds it closed and is sent again.
    srv = tls_server(per_connection=[
        [rs.recv_request(),
         rs.send(b"HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n"), ending],
        rs.Routes({"/b": ok(b"landed")}),
    ])
    url = srv.url("/a", host="localhost")
    assert_success(fetch_one(url, env=pki.env), 6, url)
    assert srv.connection_count == 2
    assert srv.requests[1][-1].startswith(b"GET /b HTTP/1.1\r\n")


def test_many_tasks_share_pooled_tls_connections(tls_server, pki):
    # Every chain hands its connection back to the pool twice, where other tasks, on
    # either thread, may take it: TLS connections move between tasks and threads.
    routes = {"/end": ok(b"done")}
    for i in range(20):
        routes[f"/{i}"] = b"HTTP/1.1 302 Found\r\nLocation: /%d/next\r\nContent-Length: 0\r\n\r\n" % i
        routes[f"/{i}/next"] = b"HTTP/1.1 302 Found\r\nLocation: /end\r\nContent-Length: 0\r\n\r\n"
    srv = tls_server(routes=routes)
    urls = [srv.url(f"/{i}", host="localhost") for i in range(20)]
    res = fetch(*urls, env=pki.env)
    assert sorted(res.results) == sorted(f"{line.split()[0]}       4 {line.split()[2]}"
                                         for line in res.results)
    assert {line.split()[2] for line in res.results} == set(urls)
    assert len(srv.all_requests) == 60
    assert srv.connection_count < 60


def test_server_name_is_sent_for_a_name_and_not_for_an_address(tls_server, pki):
    seen = []
    srv = tls_server(routes={"/": ok(b"hi")}, sni=seen)
    by_name, by_address = srv.url("/", host="localhost"), srv.url("/", host="127.0.0.1")
    res = fetch(by_name, by_address, env=pki.env)
    for url in (by_name, by_address):
        (line,) = [l for l in res.results if l.endswith(" " + url)]
        assert_success(line, 2, url)
    assert sorted(seen, key=str) == [None, "localhost"]


def test_certificate_for_an_ip_address(tls_server, pki):
    seen = []
    srv = tls_server(rs.respond(ok(b"hello")), sni=seen,
                     ctx=pki.server_context(pki.cert("127.0.0.1")))
    url = srv.url("/")
    assert_success(fetch_one(url, env=pki.env), 5, url)
    assert seen == [None]


# --- certificate verification -----------------------------------------------------------

VERIFY = "tls: failed to verify certificate: x509: "

# (id, certificate maker, host in the URL, cause: exact text or compiled pattern)
CERT_CASES = [
    ("unknown-authority", lambda p: p.cert("localhost", untrusted=True), "localhost",
     VERIFY + "certificate signed by unknown authority"),
    ("expired", lambda p: p.cert("localhost", not_after=EXPIRED), "localhost",
     re.compile(re.escape(VERIFY + "certificate has expired or is not yet valid: ")
                + r"current time \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ is after 2001-01-01T00:00:00Z")),
    ("client-auth-only", lambda p: p.client_auth_only_cert("localhost"), "localhost",
     VERIFY + "certificate specifies an incompatible key usage"),
    ("other-names", lambda p: p.cert("example.test", "www.example.test"), "localhost",
     VERIFY + "certificate is valid for example.test, www.example.test, not localhost"),
    ("name-only-for-address", lambda p: p.cert("localhost"), "127.0.0.1",
     VERIFY + "certificate is valid for localhost, not 127.0.0.1"),
    ("address-only-for-name", lambda p: p.cert("127.0.0.1", "::1"), "localhost",
     VERIFY + "certificate is valid for 127.0.0.1, ::1, not localhost"),
]


@pytest.mark.parametrize("make_cert,host,cause", [c[1:] for c in CERT_CASES],
                         ids=[c[0] for c in CERT_CASES])
def test_certificate_is_refused(tls_server, pki, make_cert, host, cause):
    srv = tls_server(rs.respond(ok(b"never")), ctx=pki.server_context(make_cert(pki)))
    url = srv.url("/", host=host)
    assert_failure(fetch_one(url, env=pki.env), url, cause)
    assert srv.all_requests == []


# --- the server refuses or is not a TLS server ----------------------------------------------

def alert_from_sni(code):
    def ctx(pki):
        c = pki.server_context()
        c.sni_callback = lambda *_: code
        return c
    return ctx


def requiring_client_certificate(pki):
    c = pki.server_context(tls_version=ssl.TLSVersion.TLSv1_3)
    c.verify_mode = ssl.CERT_REQUIRED
    c.load_verify_locations(cadata=pki.ca.cert_pem.bytes().decode())
    return c


# (id, server context maker, cause)
ALERT_CASES = [
    ("unrecognized-name", alert_from_sni(ssl.ALERT_DESCRIPTION_UNRECOGNIZED_NAME),
     "remote error: tls: unrecognized name"),
    ("handshake-failure", alert_from_sni(ssl.ALERT_DESCRIPTION_HANDSHAKE_FAILURE),
     "remote error: tls: handshake failure"),
    ("internal-error", alert_from_sni(ssl.ALERT_DESCRIPTION_INTERNAL_ERROR),
     "remote error: tls: internal error"),
    # The server can speak TLS 1.1, but the offer holds only 1.2 and 1.3.
    ("tls11-only-server", lambda p: p.server_context(tls_version=ssl.TLSVersion.TLSv1_1),
     "remote error: tls: protocol version not supported"),
    # TLS 1.3: the client's side of the handshake is done when the server refuses, so the
    # alert arrives on the first read of the answer, or the request's write meets the reset
    # that follows it, as the timing falls (tests/unit/tls_alert_test.cpp runs each for
    # certain).
    ("client-certificate-required", requiring_client_certificate,
     "remote error: tls: certificate required"),
]


@pytest.mark.parametrize("make_ctx,cause", [c[1:] for c in ALERT_CASES],
                         ids=[c[0] for c in ALERT_CASES])
def test_fatal_alert_from_the_server(tls_server, pki, make_ctx, cause):
    srv = tls_server(rs.respond(ok(b"never")), ctx=make_ctx(pki))
    url = srv.url("/", host="localhost")
    line = fetch_one(url, env=pki.env)
    if WINDOWS and make_ctx is requiring_client_certificate:
        # The client's request, sent after its Finished, meets the server's close, which
        # answers it with a reset. Windows drops what was not yet read when a reset comes (the
        # alert too); Linux reads the alert first. Either line is Windows' own.
        prefix = f'Get "{url}": '
        assert line.startswith(prefix), line
        assert line == prefix + cause or READ_RESET_AT_THE_ENDS.fullmatch(line[len(prefix):]), line
        return
    assert line == f'Get "{url}": {cause}'


def test_fatal_alert_while_the_body_is_read(raw_server, pki):
    # The alert follows part of the body, so the client meets it in the body read and nowhere
    # else; the line is the read failure's.
    def script(conn):
        tls = MemoryTLS(conn, pki.server_context())
        tls.handshake()
        tls.recv_request()
        tls.send(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello")
        tls.fatal_alert()

    srv = raw_server([script])
    url = f"https://localhost:{srv.port}/"
    line = fetch_one(url, env=pki.env)
    assert line == f"While reading {url}: remote error: tls: bad record mac"


def recv_some():
    """Reads what the client sent first (its ClientHello), whatever it is."""
    return lambda c: c.sock.recv(65536)


def server_hello(version):
    """A bare ServerHello record choosing `version` and TLS_RSA_WITH_AES_128_CBC_SHA."""
    body = struct.pack(">H", version) + bytes(32) + b"\x00" + b"\x00\x2f" + b"\x00"
    msg = b"\x02" + struct.pack(">I", len(body))[1:] + body
    return b"\x16" + struct.pack(">HH", version, len(msg)) + msg


#: A read that met a reset, on a connection between two loopback ends.
READ_RESET_AT_THE_ENDS = re.compile(r"read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: " +
                                    re.escape(READ_RESET))

# (id, raw server script, cause: exact text or pattern)
BELOW_TLS_CASES = [
    ("plain-http-server",
     [recv_some(), rs.send(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")],
     "http: server gave HTTP response to HTTPS client"),
    ("other-protocol", [rs.send(b"SSH-2.0-OpenSSH_9.2\r\n"), recv_some()],
     "tls: server did not answer with a TLS record"),
    ("server-picks-tls11", [recv_some(), rs.send(server_hello(0x0302)), rs.drain()],
     "tls: server selected unsupported protocol version 302"),
    ("closed-during-handshake", [recv_some(), rs.close()], "EOF"),
    ("reset-during-handshake", [recv_some(), rs.reset()], READ_RESET_AT_THE_ENDS),
]


@pytest.mark.parametrize("script,cause", [c[1:] for c in BELOW_TLS_CASES],
                         ids=[c[0] for c in BELOW_TLS_CASES])
def test_handshake_fails_below_tls(raw_server, pki, script, cause):
    if WINDOWS and cause is READ_RESET_AT_THE_ENDS:
        pytest.skip("wine's server, waiting on the socket for the program, takes the reset as "
                    "the socket's pending error: the program's read then sees a plain end, and "
                    "the reset reaches it through its next write or not at all")
    srv = raw_server(script)
    url = f"https://127.0.0.1:{srv.port}/"
    assert_failure(fetch_one(url, env=pki.env), url, cause)


# A body that ends early, after the client has begun reading ahead: the same texts as for a
# small body. (id, server script after the head, cause after "While reading URL: ")
CUT_BULK_CASES = [
    ("closed", [rs.close()], "unexpected EOF"),
    ("reset", [rs.reset()], READ_RESET_AT_THE_ENDS),
]


@pytest.mark.parametrize("ending,cause", [c[1:] for c in CUT_BULK_CASES],
                         ids=[c[0] for c in CUT_BULK_CASES])
def test_bulk_body_cut_short(tls_server, pki, ending, cause):
    head = H + b"Content-Length: %d\r\n\r\n" % (len(BULK) + 100)
    srv = tls_server(rs.respond(head + BULK) + ending, ctx=pki.server_context(alpn=("http/1.1",)))
    url = srv.url("/", host="localhost")
    assert_failure(fetch_one(url, env=pki.env), url, cause, prefix=f"While reading {url}: ")


# --- a real server ---------------------------------------------------------------------------

def test_sizes_from_nginx_over_tls(nginx, pki, tmp_path):
    pem = tmp_path / "server.pem"
    pki.cert("localhost", "127.0.0.1").private_key_and_cert_chain_pem.write_to_path(str(pem))
    srv = nginx(listen_extra="ssl",
                server_extra=f"ssl_certificate {pem}; ssl_certificate_key {pem};")
    srv.write("big.bin", BIG * 40)
    srv.write("small.txt", b"hello")
    srv.start()
    urls = {srv.url("/big.bin"): len(BIG) * 40, srv.url("/small.txt"): 5,
            srv.url("/big.bin?again"): len(BIG) * 40}
    res = fetch(*urls, env=pki.env, timeout=60)
    for line in res.results:
        url = line.rsplit(" ", 1)[1]
        assert_success(line, urls[url], url)
    assert srv.access_log().count("HTTP/1.1\" 200") == 3

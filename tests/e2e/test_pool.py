"""Keep-alive: which connections are reused, which are closed, and the one retry on a pooled
connection that the server had closed. Connections are counted where the server accepts them."""


import os
import select
import subprocess
import threading
import time

import pytest

from support import rawserver as rs
from support.ports import free_port
from support.runner import assert_success, fetch, fetch_one, success_line


def ok(body):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body


def to_b(head=b"HTTP/1.1 302 Found\r\n", rest=b"Content-Length: 0\r\n\r\n"):
    """A redirect to /b with the given status line and the rest of the message."""
    return head + b"Location: /b\r\n" + rest


def targets_per_connection(srv):
    return [[r.split(b" ", 2)[1].decode() for r in conn] for conn in srv.requests]


def test_redirect_chain_on_one_host_uses_one_connection(raw_server):
    routes = {f"/{i}": to_b().replace(b"/b", b"/%d" % (i + 1)) for i in range(5)}
    routes["/5"] = ok(b"end")
    srv = raw_server(routes=routes)
    url = srv.url("/0")
    assert_success(fetch_one(url), 3, url)
    assert targets_per_connection(srv) == [[f"/{i}" for i in range(6)]]


def chunked(n):
    return b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % n + b"c" * n + b"\r\n0\r\n\r\n"


# (id, the redirect from /a to /b, whether /b comes on the same connection)
REUSE_CASES = [
    ("empty-body", to_b(), True),
    ("length-2048-drained", to_b(rest=b"Content-Length: 2048\r\n\r\n" + b"d" * 2048), True),
    ("length-2049-not-drained", to_b(rest=b"Content-Length: 2049\r\n\r\n" + b"d" * 2049), False),
    ("chunked-small-drained", to_b(rest=chunked(100)), True),
    ("chunked-past-drain-limit", to_b(rest=chunked(3000)), False),
    ("connection-close", to_b(rest=b"Connection: close\r\nContent-Length: 2\r\n\r\nbb"), False),
    ("connection-close-among-tokens",
     to_b(rest=b"Connection: foo, Close\r\nContent-Length: 2\r\n\r\nbb"), False),
    ("http10", to_b(b"HTTP/1.0 302 Found\r\n"), False),
    ("http10-keep-alive",
     to_b(b"HTTP/1.0 302 Found\r\n", b"Connection: keep-alive\r\nContent-Length: 0\r\n\r\n"), True),
    ("http10-keep-alive-but-close",
     to_b(b"HTTP/1.0 302 Found\r\n", b"Connection: keep-alive, close\r\nContent-Length: 0\r\n\r\n"),
     False),
    ("body-until-close", to_b(rest=b"Connection: close\r\n\r\nbody"), False),
]


@pytest.mark.parametrize("redirect,same", [c[1:] for c in REUSE_CASES], ids=[c[0] for c in REUSE_CASES])
def test_connection_reuse_after_a_redirect(raw_server, redirect, same):
    srv = raw_server(routes={"/a": redirect, "/b": ok(b"there")})
    url = srv.url("/a")
    assert_success(fetch_one(url), 5, url)
    assert targets_per_connection(srv) == ([["/a", "/b"]] if same else [["/a"], ["/b"]])


# How the server lets the kept-alive connection die, each time before any byte of the second
# answer: it is retried once on a new connection.
DEATHS = {
    "closed-while-idle": [rs.recv_request(), rs.send(to_b()), rs.close()],
    "reset-while-idle": [rs.recv_request(), rs.send(to_b()), rs.reset()],
    "closed-after-request": [rs.recv_request(), rs.send(to_b()), rs.recv_request(), rs.close()],
    "reset-after-request": [rs.recv_request(), rs.send(to_b()), rs.recv_request(), rs.reset()],
}


@pytest.mark.parametrize("script", DEATHS.values(), ids=DEATHS.keys())
def test_dead_pooled_connection_is_retried_on_a_new_one(raw_server, script):
    srv = raw_server(per_connection=[script, rs.Routes({"/b": ok(b"there")})])
    url = srv.url("/a")
    assert_success(fetch_one(url), 5, url)
    assert srv.connection_count == 2
    assert targets_per_connection(srv)[1] == ["/b"]


def test_retry_happens_once_and_a_new_connection_failing_is_reported(raw_server):
    srv = raw_server(per_connection=[
        DEATHS["closed-after-request"],
        [rs.recv_request(), rs.close()],
        rs.Routes({"/b": ok(b"not reached")}),
    ])
    assert fetch_one(srv.url("/a")) == f'Get "{srv.url("/b")}": EOF'
    assert targets_per_connection(srv) == [["/a", "/b"], ["/b"]]


def test_new_connection_closed_before_the_answer_is_not_retried(raw_server):
    srv = raw_server([rs.recv_request(), rs.close()])
    url = srv.url("/")
    assert fetch_one(url) == f'Get "{url}": EOF'
    assert srv.connection_count == 1


def test_answer_cut_short_on_a_pooled_connection_is_not_retried(raw_server):
    # Bytes of the answer arrived: the request may have been acted on, so it is not sent again.
    srv = raw_server(per_connection=[
        [rs.recv_request(), rs.send(to_b()), rs.recv_request(), rs.send(b"HTTP/1.1 200 OK\r\nCont"),
         rs.close()],
        rs.Routes({"/b": ok(b"not reached")}),
    ])
    assert fetch_one(srv.url("/a")) == f'Get "{srv.url("/b")}": unexpected EOF'
    assert srv.connection_count == 1


def test_no_limit_on_simultaneous_connections_to_one_host(raw_server):
    n = 6

    def wait_for_all(conn, _head):
        # Answers only once every request has its own connection.
        if not conn.server.wait_for_connections(n, timeout=10):
            return
        conn.send(ok(b"both"))

    srv = raw_server(wait_for_all)
    urls = [srv.url(f"/{i}") for i in range(n)]
    res = fetch(*urls, timeout=20)
    assert sorted((count, url) for _, count, url in map(success_line, res.results)) == \
        [("      4", url) for url in sorted(urls)]
    assert srv.connection_count == n


def test_idle_connection_waits_for_the_next_request_to_its_host(raw_server):
    a = raw_server(routes={})
    b = raw_server(routes={"/x": b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                           % a.url("/c").encode()})
    a.handler.routes.update({
        "/a": b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" % b.url("/x").encode(),
        "/c": ok(b"back"),
    })
    url = a.url("/a")
    assert_success(fetch_one(url), 4, url)
    assert targets_per_connection(a) == [["/a", "/c"]]
    assert targets_per_connection(b) == [["/x"]]


def test_retry_goes_to_a_new_connection_not_to_another_idle_one(raw_server):
    # Two kept-alive connections to A go idle; A then drops each as soon as it reads the next
    # request on it. A later request to A meets one of them dead and is sent once more, on a
    # connection of its own: the other idle one is left alone. (Its task may run on an event
    # loop that holds no idle connection to A, and then dials at once: /z goes out once. The
    # pool's unit tests pin the rule down on one loop.)
    def wait_for_both(c):
        c.server.wait_for_connections(2)

    dying = [rs.recv_request(), wait_for_both, rs.send(ok(b"x")), rs.recv_request(), rs.close()]
    a = raw_server(per_connection=[dying, dying, rs.Routes({"/z": ok(b"zz")})])
    b = raw_server(routes={"/late": [rs.sleep(0.5), rs.send(
        b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" % a.url("/z").encode())]})
    res = fetch(a.url("/0"), a.url("/1"), b.url("/late"))
    assert_success(res.results[-1], 2, b.url("/late"))
    assert sum(t == "/z" for conn in targets_per_connection(a) for t in conn) in (1, 2)
    assert a.connection_count == 3


# An answer the server sends after a body's end, unasked. The client may already hold it when
# the body ends: in a plain connection's bulk read-ahead (after 1 MiB), in OpenSSL's record
# buffer (the rest of the body's last record), or in the TLS bulk read-ahead. A connection that
# holds unread bytes is out of step and must not serve the next request.
STALE = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nSTALE"

# (id, over TLS, body size); the sizes are odd so that no segment or record ends with the body.
OUT_OF_STEP_CASES = [
    ("plain-bulk-read-ahead", False, 2_000_003),
    ("tls-record-buffer", True, 65_003),
    ("tls-bulk-read-ahead", True, 2_000_003),
]


@pytest.mark.parametrize("tls,size", [c[1:] for c in OUT_OF_STEP_CASES],
                         ids=[c[0] for c in OUT_OF_STEP_CASES])
def test_connection_holding_bytes_past_the_body_is_not_reused(raw_server, tls_server, pki, tls,
                                                              size):
    # The first fetch's connection to A goes idle; the second fetch is sent to A half a second
    # later by a redirect from B, and must get A's own answer on a new connection.
    routes = {"/big": ok(b"x" * size) + STALE, "/z": ok(b"fresh!")}
    a = tls_server(routes=routes) if tls else raw_server(routes=routes)
    host = "localhost" if tls else "127.0.0.1"
    b = raw_server(routes={"/late": [rs.sleep(0.5), rs.send(
        b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
        % a.url("/z", host=host).encode())]})
    big, late = a.url("/big", host=host), b.url("/late")
    res = fetch(big, late, env=pki.env if tls else None)
    by_url = {success_line(line)[2]: success_line(line)[1] for line in res.results}
    assert by_url == {big: f"{size:7d}", late: "      6"}
    assert targets_per_connection(a) == [["/big"], ["/z"]]


# What a server sends on a connection that sits idle, after its answer's end and before the
# next request: no request asked for it, so the connection is not reused and the next request
# goes out on a new one. Through a forward proxy, whose connections serve every origin, the
# planted answer would otherwise reach a URL of another origin.
FORGED = b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nFORGED"
IDLE_ARRIVALS = {
    "forged-answer": [rs.sleep(0.3), rs.send(FORGED), rs.drain()],
    "junk": [rs.sleep(0.3), rs.send(b"JUNK\r\n"), rs.drain()],
    "close": [rs.sleep(0.3), rs.close()],
}
# (id, route to the origins: direct, https or a forward proxy)
IDLE_ROUTES = ["direct", "https", "forward-proxy"]


@pytest.mark.parametrize("route", IDLE_ROUTES)
@pytest.mark.parametrize("arrival", IDLE_ARRIVALS.values(), ids=IDLE_ARRIVALS.keys())
def test_connection_that_heard_from_its_server_while_idle_is_not_reused(
        raw_server, tls_server, pki, route, arrival):
    # /park's connection goes idle and hears from its server 0.3 s later; 0.6 s after the start
    # a redirect from another server sends the second URL to /next, which must get its own
    # answer. Through the proxy, /next is on another origin than /park.
    park = [rs.send(ok(b"park!"))] + arrival
    env = None
    if route == "forward-proxy":
        server = raw_server(routes={"http://a.test/park": park,
                                    "http://b.test/next": ok(b"genuine")})
        env = {"HTTP_PROXY": f"http://{server.host}"}
        first, second = "http://a.test/park", "http://b.test/next"
        paths = ["http://a.test/park", "http://b.test/next"]
    else:
        server = (tls_server if route == "https" else raw_server)(
            routes={"/park": park, "/next": ok(b"genuine")})
        host = "localhost" if route == "https" else "127.0.0.1"
        first, second = server.url("/park", host=host), server.url("/next", host=host)
        env = pki.env if route == "https" else None
        paths = ["/park", "/next"]
    later = raw_server(routes={"/late": [rs.sleep(0.6), rs.send(
        b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" % second.encode())]})
    late = later.url("/late")
    res = fetch(first, late, env=env)
    by_url = {success_line(line)[2]: success_line(line)[1] for line in res.results}
    assert by_url == {first: "      5", late: "      7"}, res.describe()
    assert [[r.split(b" ", 2)[1].decode() for r in conn] for conn in server.requests] == \
        [[paths[0]], [paths[1]]]


class _OpensslServer:
    """`openssl s_server` on one loopback port, for TLS records Python's ssl cannot send on
    demand: what is written to its standard input goes to the client as data (LF as CRLF),
    in the pieces it was written in,
    but a line "k" or "K" sends a TLS 1.3 KeyUpdate (K: the client is asked for one too). It
    serves one connection at a time, and its standard output shows what the client sent."""

    def __init__(self, pem):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{self.port}", "-cert", str(pem),
             "-tls1_3", "-crlf", "-naccept", "1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, bufsize=0)
        self.seen = b""
        self.wait_for(b"ACCEPT")

    def wait_for(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while text not in self.seen:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            chunk = os.read(self.proc.stdout.fileno(), 65536) if ready else b""
            if not chunk:
                raise AssertionError(f"openssl s_server never showed {text!r}: {self.seen!r}")
            self.seen += chunk

    def send(self, data):
        self.proc.stdin.write(data)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


@pytest.mark.parametrize("command", [b"k\n", b"K\n"], ids=["key-update", "key-update-asked"])
def test_tls_housekeeping_while_idle_leaves_the_connection_reusable(raw_server, pki, tmp_path,
                                                                     command):
    # A KeyUpdate carries no data: the connection that received it while idle still serves
    # the next request (the server takes one connection only).
    pem = tmp_path / "server.pem"
    pki.cert("localhost").private_key_and_cert_chain_pem.write_to_path(str(pem))
    server = _OpensslServer(pem)
    try:
        first = f"https://localhost:{server.port}/first"
        second = f"https://localhost:{server.port}/second"
        later = raw_server(routes={"/late": [rs.sleep(0.6), rs.send(
            b"HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
            % second.encode())]})
        late = later.url("/late")
        results = []
        run = threading.Thread(target=lambda: results.append(fetch(first, late, env=pki.env)))
        run.start()
        server.wait_for(b"GET /first")
        server.send(b"HTTP/1.1 200 OK\nContent-Length: 5\n\nfirst")
        time.sleep(0.2)
        server.send(command)
        server.wait_for(b"GET /second")
        server.send(b"HTTP/1.1 200 OK\nContent-Length: 6\n\nsecond")
        run.join(30)
        res = results[0]
        by_url = {success_line(line)[2]: success_line(line)[1] for line in res.results}
        assert by_url == {first: "      5", late: "      6"}, res.describe()
    finally:
        server.stop()

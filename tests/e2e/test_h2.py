"""https URLs whose server chooses HTTP/2 by ALPN: the request header list, one shared
connection per host, gzip, large bodies, the server's stream limit, servers that end their
connections after a number of requests or refuse requests, and the lines that resets, GOAWAY
and dropped connections end in. Every run has a timeout: a stuck stream fails the test rather
than hanging it.

The servers are support/h2server.py (python `h2` over ssl) with certificates from the
session's test CA, and a real nginx with HTTP/2 on its TLS listener.
"""

import base64
import gzip
import math
import re
import socket
import threading
from collections import Counter

import pytest

from support import h2server as h2s
from support.hypercorn import Hypercorn
from support import rawserver as rs
from support.h2server import ErrorCodes, SettingCodes
from support.runner import WINDOWS, assert_success, fetch, fetch_one
from support.texts import READ_RESET

TEXT = b"".join(b"line %05d: the quick brown fox jumps over the lazy dog\n" % i
                for i in range(2000))
RUN_TIMEOUT = 30


def base_headers(port, path):
    return [(":authority", f"localhost:{port}"), (":method", "GET"), (":path", path),
            (":scheme", "https")]


def tail_headers():
    return [("accept-encoding", "gzip"), ("user-agent", "fanfetch/2.0")]


def redirect(location, status=302):
    return [h2s.headers(status, [("location", location), ("content-length", "0")], end=True)]


def by_url(res):
    return {line.rsplit(" ", 1)[1]: line for line in res.results}


# --- success and the request ------------------------------------------------------------------

def test_request_header_list_and_body(h2_server, pki):
    srv = h2_server(routes={"/p?q=1": h2s.respond(b"hello over h2")})
    url = srv.url("/p?q=1")
    assert_success(fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT), 13, url)
    (conn,) = srv.connections
    assert conn.alpn == "h2"
    assert conn.requests == [base_headers(srv.port, "/p?q=1") + tail_headers()]


def test_user_info_becomes_authorization_after_the_pseudo_headers(h2_server, pki):
    srv = h2_server(routes={"/p?q=1": h2s.respond(b"secret")})
    url = f"https://user:p%40ss@localhost:{srv.port}/p?q=1"
    line = fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT)
    assert_success(line, 6, f"https://user:***@localhost:{srv.port}/p?q=1")
    auth = "Basic " + base64.b64encode(b"user:p@ss").decode()
    assert srv.all_requests == [base_headers(srv.port, "/p?q=1") + [("authorization", auth)]
                                + tail_headers()]


def test_redirect_follow_up_carries_referer(h2_server, pki):
    srv = h2_server(routes={"/a": redirect("/b?x=2"), "/b?x=2": h2s.respond(b"landed")})
    url = srv.url("/a")
    assert_success(fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT), 6, url)
    assert srv.connection_count == 1
    assert srv.all_requests == [
        base_headers(srv.port, "/a") + tail_headers(),
        base_headers(srv.port, "/b?x=2") + tail_headers() + [("referer", url)],
    ]


def test_redirect_from_https_over_h2_to_http_sends_no_referer(h2_server, raw_server, pki):
    plain = raw_server(rs.respond(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain"))
    srv = h2_server(routes={"/a": redirect(plain.url("/x"))})
    url = srv.url("/a")
    assert_success(fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT), 5, url)
    (head,) = plain.all_requests
    assert head.startswith(b"GET /x HTTP/1.1\r\n")
    assert b"referer" not in head.lower()


def test_many_urls_share_one_connection(h2_server, pki):
    # All tasks start at once: the first requests race for the one dial.
    srv = h2_server(lambda req: h2s.respond(req.path.encode() * 3))
    urls = [srv.url(f"/item/{i}") for i in range(20)]
    res = fetch(*urls, env=pki.env, timeout=RUN_TIMEOUT)
    lines = by_url(res)
    assert set(lines) == set(urls)
    for i, url in enumerate(urls):
        assert_success(lines[url], 3 * len(f"/item/{i}"), url)
    assert srv.connection_count == 1
    assert sorted(dict(r)[":path"] for r in srv.all_requests) == sorted(
        f"/item/{i}" for i in range(20))


def test_first_request_goes_out_before_the_servers_settings(h2_server, pki):
    # The server says nothing until a request has come. A client that waited for its SETTINGS
    # before the first request would sit out its whole wait for them (10 s) here.
    srv = h2_server(lambda req: h2s.respond(b"x" * 100), settings_after_request=True)
    url = srv.url("/first")
    secs = assert_success(fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT), 100, url)
    assert secs < 5, f"the request waited for the server's SETTINGS: {secs:.2f} s"
    (conn,) = srv.connections
    assert len(conn.requests) == 1


def test_server_stream_limit_of_one_queues_the_rest(h2_server, pki):
    srv = h2_server(lambda req: [h2s.sleep(0.05)] + h2s.respond(b"x" * 1000),
                    settings={SettingCodes.MAX_CONCURRENT_STREAMS: 1})
    urls = [srv.url(f"/{i}") for i in range(5)]
    res = fetch(*urls, env=pki.env, timeout=RUN_TIMEOUT)
    lines = by_url(res)
    for url in urls:
        assert_success(lines[url], 1000, url)
    (conn,) = srv.connections
    assert len(conn.requests) == 5
    assert conn.peak_streams == 1


# (id, response head extras, body sent, count shown)
GZIP_CASES = [
    ("gzip-decoded", [("content-encoding", "gzip")], gzip.compress(TEXT, mtime=0), len(TEXT)),
    ("gzip-without-length", None, gzip.compress(TEXT, mtime=0), len(TEXT)),
    ("other-coding-as-sent", [("content-encoding", "br")], b"\x0b\x02\x80abc\x03", 7),
]


@pytest.mark.parametrize("extra,body,count", [c[1:] for c in GZIP_CASES],
                         ids=[c[0] for c in GZIP_CASES])
def test_content_coding(h2_server, pki, extra, body, count):
    if extra is None:  # no content-length, the body in many DATA frames
        script = [h2s.headers(200, [("content-encoding", "gzip")])] + [
            h2s.data(body[i:i + 100], end=False) for i in range(0, len(body), 100)] + [
            h2s.data(b"")]
    else:
        script = h2s.respond(body, extra=extra)
    srv = h2_server(routes={"/t": script})
    url = srv.url("/t")
    assert_success(fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT), count, url)


def interim(n):
    return [h2s.headers(103, [("link", "</s.css>; rel=preload")]) for _ in range(n)]


# (id, script, expected line ({url}))
SHAPE_CASES = [
    ("empty-body-ended-by-the-head", h2s.respond(b""), "{ok0}"),
    ("no-length-empty-data-ends", [h2s.headers(200), h2s.data(b"abc", end=False),
                                   h2s.data(b"")], "{ok3}"),
    ("trailers-after-the-body", [h2s.headers(200), h2s.data(b"abc", end=False),
                                 h2s.headers_only([("x-checksum", "1")], end=True)], "{ok3}"),
    ("five-interim-heads", interim(5) + h2s.respond(b"abc"), "{ok3}"),
    ("six-interim-heads", interim(6) + h2s.respond(b"abc"),
     'Get "{url}": http: too many 1xx informational responses'),
    ("status-404-counts-its-body", h2s.respond(b"not here", status=404), "{ok8}"),
    ("body-shorter-than-content-length",
     [h2s.headers(200, [("content-length", "10")]), h2s.data(b"abc")],
     "While reading {url}: http2: stream error: PROTOCOL_ERROR"),
]


@pytest.mark.parametrize("script,expected", [c[1:] for c in SHAPE_CASES],
                         ids=[c[0] for c in SHAPE_CASES])
def test_response_shapes(h2_server, pki, script, expected):
    srv = h2_server(routes={"/s": script})
    url = srv.url("/s")
    line = fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT)
    if expected.startswith("{ok"):
        assert_success(line, int(expected[3:-1]), url)
    else:
        assert line == expected.format(url=url)


def test_large_body_counts_right(h2_server, pki):
    size = 64 << 20
    srv = h2_server(routes={"/big": h2s.respond(bytes(range(256)) * (size // 256))})
    url = srv.url("/big")
    assert_success(fetch_one(url, env=pki.env, timeout=120), size, url)


def test_large_bodies_at_once_share_the_connection_window(h2_server, pki):
    # Together more than the connection's window: each stream's reads must open it again.
    size = 12 << 20
    body = bytes(range(256)) * (size // 256)
    srv = h2_server(lambda req: h2s.respond(body))
    urls = [srv.url(f"/{i}") for i in range(4)]
    lines = by_url(fetch(*urls, env=pki.env, timeout=120))
    for url in urls:
        assert_success(lines[url], size, url)
    assert srv.connection_count == 1


def test_unread_redirect_bodies_give_their_window_back(h2_server, pki):
    # Each redirect's 1 MiB body is dropped unread; 20 of them are more than the
    # connection window, so a window not given back would stall the later streams.
    routes = {"/end": h2s.respond(b"done")}
    for i in range(20):
        routes[f"/{i}"] = h2s.respond(b"r" * (1 << 20), status=302,
                                      extra=[("location", "/end")])
    srv = h2_server(routes=routes)
    urls = [srv.url(f"/{i}") for i in range(20)]
    lines = by_url(fetch(*urls, env=pki.env, timeout=RUN_TIMEOUT))
    for url in urls:
        assert_success(lines[url], 4, url)
    assert srv.connection_count == 1
    assert len(srv.all_requests) == 40


@pytest.mark.parametrize("ending", [
    [h2s.close()],
    [h2s.goaway(ErrorCodes.NO_ERROR), h2s.sleep(0.2), h2s.close()],
], ids=["dropped", "goaway-then-dropped"])
def test_connection_ended_after_a_redirect_is_replaced(h2_server, pki, ending):
    # The follow-up either finds the connection gone or unusable, or is sent on it and
    # then again on a new one (EOF on a connection that had answered; left out by GOAWAY).
    srv = h2_server(per_connection=[
        {"/a": redirect("/b") + ending},
        {"/b": h2s.respond(b"landed")},
    ])
    url = srv.url("/a")
    assert_success(fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT), 6, url)
    assert srv.connection_count == 2
    assert [dict(r)[":path"] for r in srv.requests[1]] == ["/b"]


# --- failures ---------------------------------------------------------------------------------

def test_reset_mid_body_is_a_read_error(h2_server, pki):
    srv = h2_server(routes={"/r": [h2s.headers(200), h2s.data(b"x" * 5000, end=False),
                                   h2s.reset(ErrorCodes.INTERNAL_ERROR)]})
    url = srv.url("/r")
    line = fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT)
    assert line == f"While reading {url}: http2: stream reset by server: INTERNAL_ERROR"


def test_reset_before_the_head_fails_the_get(h2_server, pki):
    srv = h2_server(routes={"/r": [h2s.reset(ErrorCodes.CANCEL)]})
    url = srv.url("/r")
    line = fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT)
    assert line == f'Get "{url}": http2: stream reset by server: CANCEL'


def test_refused_stream_is_sent_again(h2_server, pki):
    tries = []

    def handler(req):
        tries.append(req.stream_id)
        return [h2s.reset(ErrorCodes.REFUSED_STREAM)] if len(tries) == 1 else h2s.respond(b"ok")

    srv = h2_server(handler)
    url = srv.url("/")
    assert_success(fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT), 2, url)
    assert len(srv.all_requests) == 2


def test_goaway_before_processing_is_retried_on_a_new_connection(h2_server, pki):
    srv = h2_server(per_connection=[
        lambda req: [h2s.goaway(ErrorCodes.NO_ERROR, last_stream_id=0), h2s.sleep(0.2),
                     h2s.close()],
        lambda req: h2s.respond(b"second"),
    ])
    url = srv.url("/")
    assert_success(fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT), 6, url)
    assert srv.connection_count == 2


def when_all_arrived(n, each, then):
    """A handler: every request gets the actions `each`; the n-th request on a connection then
    also runs `then`, so that connection-wide actions find all n streams in the same state."""
    def handler(req):
        return list(each) + (list(then) if len(req.conn.requests) == n else [])
    return handler


PART = [h2s.headers(200, [("content-length", "1000")]), h2s.data(b"x" * 100, end=False)]

# (id, actions for every request, actions once all have arrived, expected line ({url}))
FAILURE_CASES = [
    ("goaway-with-error-before-the-head", [],
     [h2s.goaway(ErrorCodes.PROTOCOL_ERROR), h2s.sleep(0.2), h2s.close()],
     'Get "{url}": http2: server sent GOAWAY: PROTOCOL_ERROR'),
    ("goaway-with-error-mid-body", PART,
     [h2s.goaway(ErrorCodes.ENHANCE_YOUR_CALM), h2s.sleep(0.2), h2s.close()],
     "While reading {url}: http2: server sent GOAWAY: ENHANCE_YOUR_CALM"),
    ("dropped-before-the-head", [], [h2s.close()], 'Get "{url}": EOF'),
    ("dropped-mid-body", PART, [h2s.close()], "While reading {url}: unexpected EOF"),
]


@pytest.mark.parametrize("each,then,expected", [c[1:] for c in FAILURE_CASES],
                         ids=[c[0] for c in FAILURE_CASES])
def test_connection_level_failures(h2_server, pki, each, then, expected):
    srv = h2_server(when_all_arrived(3, each, then))
    urls = [srv.url(f"/{i}") for i in range(3)]
    res = fetch(*urls, env=pki.env, timeout=RUN_TIMEOUT)
    if WINDOWS and expected.endswith(": unexpected EOF"):
        # The close meets the PING that DATA makes the client send, and the server's end answers
        # it with a reset. Linux reports that reset after the close as a broken pipe, which is
        # the close; Windows reports a reset, unless its read met the close first.
        line_re = re.compile(r"While reading (\S+): (unexpected EOF|read tcp 127\.0\.0\.1:\d+->"
                             r"127\.0\.0\.1:\d+: " + re.escape(READ_RESET) + ")")
        matches = [line_re.fullmatch(line) for line in res.results]
        assert all(matches), res.describe()
        assert sorted(m.group(1) for m in matches) == sorted(urls), res.describe()
        return
    assert sorted(res.results) == sorted(expected.format(url=url) for url in urls)


# --- servers that end connections after a number of requests, or refuse requests ---------------

def served_paths(srv):
    return Counter(dict(r)[":path"] for r in srv.all_requests)


def refuse_first_try_of_every(k):
    """A `refuse` choice: the first request for every k-th item is refused, the next served."""
    refused = set()
    lock = threading.Lock()

    def refuse(req):
        if int(req.path.rsplit("/", 1)[1]) % k:
            return False
        with lock:
            if req.path in refused:
                return False
            refused.add(req.path)
            return True
    return refuse


@pytest.mark.parametrize("n,refuse_every", [(5, None), (4, 3)],
                         ids=["goaway-after-5", "goaway-after-4-and-refusals"])
def test_connections_ended_after_n_requests_serve_every_url_once(h2_server, pki, n,
                                                                 refuse_every):
    # Each connection processes n requests and leaves out the rest sent on it; those go again
    # on the next connection, which the tasks that wait together share.
    refuse = refuse_first_try_of_every(refuse_every) if refuse_every else None
    srv = h2_server(lambda req: h2s.respond(req.path.encode()), goaway_after=n, refuse=refuse)
    urls = [srv.url(f"/item/{i}") for i in range(300)]
    res = fetch(*urls, env=pki.env, timeout=120)
    lines = by_url(res)
    for i, url in enumerate(urls):
        assert_success(lines[url], len(f"/item/{i}"), url)
    served = served_paths(srv)
    assert sorted(served) == sorted(f"/item/{i}" for i in range(300))
    assert set(served.values()) == {1}, [p for p, k in served.items() if k > 1]
    refused = sum(len(c.refused) for c in srv.connections)
    assert refused == (100 if refuse else 0)
    least = math.ceil((len(urls) + refused) / n)
    assert least <= srv.connection_count <= least + least // 4, srv.connection_count


@pytest.mark.parametrize("n", [1, 3])
def test_requests_sent_grow_linearly_with_the_urls_when_connections_serve_few(h2_server, pki,
                                                                              n):
    # A server that processes n requests per connection: once the first connection has shown
    # it, each new connection takes about n, not every waiting request again (with n = 1, 300
    # URLs once made the server see 36,741 requests).
    srv = h2_server(lambda req: h2s.respond(req.path.encode()), goaway_after=n)
    urls = [srv.url(f"/item/{i}") for i in range(300)]
    lines = by_url(fetch(*urls, env=pki.env, timeout=120))
    for i, url in enumerate(urls):
        assert_success(lines[url], len(f"/item/{i}"), url)
    assert sorted(served_paths(srv)) == sorted(f"/item/{i}" for i in range(300))
    seen = sum(len(c.requests) + len(c.left_out) + len(c.refused) for c in srv.connections)
    # The first connection carries what goes out with the preface (100): the rest, n each.
    assert seen <= 300 + 100 + 2 * srv.connection_count, seen
    assert srv.connection_count <= math.ceil(300 / n) + 5, srv.connection_count


@pytest.mark.skipif(WINDOWS, reason="Windows drops the server's SETTINGS and GOAWAY with the "
                    "reset that follows them (docs/windows.md)")
@pytest.mark.parametrize("n_urls", [200, 1000])
def test_server_that_holds_its_stream_limit_from_the_first_byte(pki, tmp_path, n_urls):
    # hypercorn allowing 10 streams ends the first connection over the 100 requests sent with
    # our preface (GOAWAY, PROTOCOL_ERROR) and answers none: those it left out, and those it
    # took but did not answer, go again, and later connections send no more than 10 early.
    pem = tmp_path / "server.pem"
    pki.cert("localhost").private_key_and_cert_chain_pem.write_to_path(str(pem))
    srv = Hypercorn(tmp_path, pem, max_streams=10).start()
    try:
        urls = [srv.url(f"/item/{i}") for i in range(n_urls)]
        lines = by_url(fetch(*urls, env=pki.env, timeout=120))
        for i, url in enumerate(urls):
            assert_success(lines[url], len(f"/item/{i}"), url)
    finally:
        srv.stop()


def test_nginx_ending_connections_after_n_requests(nginx, pki, tmp_path):
    pem = tmp_path / "server.pem"
    pki.cert("localhost", "127.0.0.1").private_key_and_cert_chain_pem.write_to_path(str(pem))
    srv = nginx(listen_extra="ssl http2", keepalive_requests=5,
                http_extra="log_format conn '$connection $request_uri';")
    log = srv.dir / "logs" / "conn.log"
    srv.server_extra = f"ssl_certificate {pem}; ssl_certificate_key {pem}; access_log {log} conn;"
    for i in range(200):
        srv.write(f"f/{i}", b"x" * (i + 1))
    srv.start()
    urls = [srv.url(f"/f/{i}") for i in range(200)]
    lines = by_url(fetch(*urls, env=pki.env, timeout=120))
    for i, url in enumerate(urls):
        assert_success(lines[url], i + 1, url)
    entries = [line.split() for line in log.read_text().splitlines()]
    served = Counter(path for _, path in entries)
    assert sorted(served) == sorted(f"/f/{i}" for i in range(200))
    assert set(served.values()) == {1}
    connections = len({conn for conn, _ in entries})
    assert 40 <= connections <= 50, connections


# (id, server options, the line of each URL ({url}))
PROCESSES_NOTHING_CASES = [
    ("goaway-before-any-request", dict(goaway_after=0),
     'Get "{url}": http2: server sent GOAWAY (NO_ERROR) before processing the request'),
    ("refuses-every-stream", dict(refuse=lambda req: True),
     'Get "{url}": http2: stream reset by server: REFUSED_STREAM'),
    ("allows-no-streams", dict(settings={SettingCodes.MAX_CONCURRENT_STREAMS: 0}),
     'Get "{url}": http2: server allows no concurrent streams'),
]


@pytest.mark.parametrize("options,expected", [c[1:] for c in PROCESSES_NOTHING_CASES],
                         ids=[c[0] for c in PROCESSES_NOTHING_CASES])
def test_server_that_processes_nothing_ends_each_url_with_one_line(h2_server, pki, options,
                                                                    expected):
    # Each refusal is safe to send again, but not for ever: a bounded number of tries, with
    # short pauses, then the last refusal is the URL's line.
    srv = h2_server(lambda req: h2s.respond(b"never"), **options)
    urls = [srv.url(f"/{i}") for i in range(20)]
    res = fetch(*urls, env=pki.env, timeout=RUN_TIMEOUT)
    assert sorted(res.results) == sorted(expected.format(url=u) for u in urls)
    assert res.elapsed < 10
    assert srv.all_requests == []
    tries = Counter(dict(r)[":path"] for c in srv.connections for r in c.refused + c.left_out)
    assert all(k <= 10 for k in tries.values()), tries
    # Tasks that wait together share each new connection. Under wine, with the run's two event
    # loops, a server that allows no streams has taken up to 32 connections (docs/windows.md);
    # one per task and try would be 200.
    assert srv.connection_count <= (5 if WINDOWS else 2) * 10, srv.connection_count


# (id, what the server does after its TLS handshake chose h2)
def half_close():
    """Ends the server's sending side (TCP FIN, no close_notify); the client's bytes are
    still read, so that the close does not turn into a reset that loses the answer."""
    return lambda c: c.sock.shutdown(socket.SHUT_WR)


NOT_H2_CASES = [
    ("http1-answer-then-close",
     [rs.recv_request(), rs.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"),
      half_close(), rs.drain()]),
    ("http1-answer-kept-open",
     [rs.recv_request(), rs.send(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"),
      rs.drain()]),
]


@pytest.mark.parametrize("script", [c[1] for c in NOT_H2_CASES], ids=[c[0] for c in NOT_H2_CASES])
def test_server_that_chose_h2_but_speaks_http1(raw_server, pki, script):
    # The first frame is not SETTINGS: a connection error, even when the close follows at once.
    srv = raw_server(script, tls=pki.server_context(alpn=("h2",)))
    urls = [f"https://localhost:{srv.port}/{i}" for i in range(2)]
    res = fetch(*urls, env=pki.env, timeout=RUN_TIMEOUT)
    assert sorted(res.results) == [f'Get "{u}": http2: connection error: PROTOCOL_ERROR'
                                   for u in urls]


# --- a real server ----------------------------------------------------------------------------

def test_nginx_over_http2_with_gzip(nginx, pki, tmp_path):
    pem = tmp_path / "server.pem"
    pki.cert("localhost", "127.0.0.1").private_key_and_cert_chain_pem.write_to_path(str(pem))
    srv = nginx(listen_extra="ssl http2",
                server_extra=f"ssl_certificate {pem}; ssl_certificate_key {pem}; "
                             "gzip on; gzip_types text/plain;",
                http_extra="types { text/plain txt; }")
    big = bytes(range(256)) * 40000
    srv.write("text.txt", TEXT)
    srv.write("big.bin", big)
    srv.write("empty.txt", b"")
    srv.start()
    urls = {srv.url("/text.txt"): len(TEXT), srv.url("/big.bin"): len(big),
            srv.url("/empty.txt"): 0, srv.url("/text.txt?again"): len(TEXT)}
    res = fetch(*urls, env=pki.env, timeout=60)
    lines = by_url(res)
    for url, n in urls.items():
        assert_success(lines[url], n, url)
    log = srv.access_log().splitlines()
    assert len(log) == 4 and all('HTTP/2.0" 200' in entry for entry in log), log
    # The text went compressed: fewer bytes on the wire than the count.
    text_sent = [int(e.split('" 200 ')[1].split()[0]) for e in log if "/text.txt" in e]
    assert text_sent and all(n < len(TEXT) // 4 for n in text_sent), log

"""Answers that only a faulty, changing or hostile server gives, end to end: heads whose
length the client cannot use, a destination that changes its protocol between connections,
a server that reads a large request slowly, an HTTP/2 peer that floods the connection with
frames to answer, and one that drops a connection it had already answered on.

These are the paths that no ordinary exchange runs (scripts/coverage.sh shows them); each
test names what the user sees.
"""

import os
import socket

import pytest

from support import h2server as h2s
from support import rawserver as rs
from support.runner import assert_success, fetch_one

RUN_TIMEOUT = 30
H = b"HTTP/1.1 200 OK\r\n"


# --- the length of an HTTP/1.1 body -------------------------------------------------------

# (id, Content-Length fields, line with {url}; None: a success line with 5 bytes)
LENGTH_CASES = [
    ("doubled-same", [b"5", b"5"], None),
    ("doubled-differing", [b"5", b"6"],
     'Get "{url}": http: message cannot contain multiple Content-Length headers; '
     'got ["5" "6"]'),
    ("not-a-number", [b"five"], 'Get "{url}": bad Content-Length "five"'),
    ("negative", [b"-5"], 'Get "{url}": bad Content-Length "-5"'),
    ("beyond-64-bits", [b"9223372036854775808"],
     'Get "{url}": bad Content-Length "9223372036854775808"'),
]


@pytest.mark.parametrize("lengths,line", [c[1:] for c in LENGTH_CASES],
                         ids=[c[0] for c in LENGTH_CASES])
def test_content_length_the_client_cannot_use(raw_server, lengths, line):
    fields = b"".join(b"Content-Length: " + v + b"\r\n" for v in lengths)
    srv = raw_server(rs.respond(H + fields + b"\r\nhello"))
    url = srv.url("/")
    got = fetch_one(url)
    if line is None:
        assert_success(got, 5, url)
    else:
        assert got == line.format(url=url)


# --- a destination that changes its protocol ------------------------------------------------

def test_destination_known_for_http1_that_now_chooses_h2(tls_server, pki):
    # The first connection settles on HTTP/1.1, so the redirect's request goes the HTTP/1.1
    # way; its new connection then finds the server choosing h2, which that way cannot speak.
    ctx = pki.server_context(alpn=("http/1.1",))

    def now_h2(c):
        ctx.set_alpn_protocols(["h2"])

    srv = tls_server(per_connection=[
        [rs.recv_request(), now_h2,
         rs.send(b"HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n"
                 b"Connection: close\r\n\r\n")],
        [rs.drain()],
    ], ctx=ctx)
    url = srv.url("/a")
    got = fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT)
    assert got == (f'Get "{srv.url("/b")}": '
                   'http: server selected unsupported application protocol "h2"')
    assert srv.connection_count == 2
    second = srv.connections[1]
    assert second.handshake_over.wait(10)
    assert second.alpn == "h2", repr(second.tls_error)


# --- a large request to a server that reads it slowly ---------------------------------------

def test_large_request_waits_for_a_slow_reader_over_tls(tls_server, pki):
    # A redirect to a 9 MiB path (the head stays below its 10 MiB limit): the request is more
    # than the socket takes at once (4 MiB at most here, and the server's window), so TLS
    # records wait for room while the server pauses before reading.
    long_path = b"/" + b"p" * (9 << 20)

    def read_all_of_it(c):
        c.sleep(0.3)
        head = c.recv_request(timeout=60)
        assert head is not None and head.startswith(b"GET " + long_path + b" HTTP/1.1\r\n")

    srv = tls_server([
        rs.recv_request(),
        rs.send(b"HTTP/1.1 302 Found\r\nLocation: " + long_path + b"\r\nContent-Length: 0\r\n\r\n"),
        read_all_of_it,
        rs.send(H + b"Content-Length: 5\r\n\r\nhello"),
    ])
    url = srv.url("/start")
    assert_success(fetch_one(url, env=pki.env, timeout=60), 5, url)
    assert srv.connection_count == 1


# --- TLS failing after the handshake ------------------------------------------------------

# A record whose protection does not check out, written straight onto the TCP connection as a
# middlebox that mangles the stream would: the failure OpenSSL names ends the exchange.
CORRUPT_RECORD = b"\x17\x03\x03\x00\x20" + b"\x00" * 32


def send_outside_tls(data):
    def step(c):
        raw = socket.socket(fileno=os.dup(c.sock.fileno()))
        try:
            raw.sendall(data)
        finally:
            raw.close()
    return step


# (id, what the server sends in TLS before the corrupt record, line with {url})
AFTER_HANDSHAKE_CASES = [
    ("before-the-head", b"", 'Get "{url}": tls: decryption failed or bad record mac'),
    ("inside-the-body", H + b"Content-Length: 100\r\n\r\nabc",
     "While reading {url}: tls: decryption failed or bad record mac"),
]


@pytest.mark.parametrize("sent,line", [c[1:] for c in AFTER_HANDSHAKE_CASES],
                         ids=[c[0] for c in AFTER_HANDSHAKE_CASES])
def test_corrupt_tls_record_after_the_handshake(tls_server, pki, sent, line):
    # The pause lets the bytes in TLS arrive before the corrupt record.
    srv = tls_server([rs.recv_request(), rs.send(sent), rs.sleep(0.1),
                      send_outside_tls(CORRUPT_RECORD), rs.drain()])
    url = srv.url("/")
    assert fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT) == line.format(url=url)


# --- HTTP/2 ---------------------------------------------------------------------------------

PREFACE_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"  # an empty SETTINGS frame


def ping(i):
    return b"\x00\x00\x08\x06\x00\x00\x00\x00\x00" + i.to_bytes(8, "big")


def test_h2_peer_that_floods_the_connection_with_pings(tls_server, pki):
    # Each PING asks for an answer; a peer that sends thousands without reading ours is cut
    # off by the HTTP/2 library, and every request on the connection fails with its words.
    flood = PREFACE_SETTINGS + b"".join(ping(i) for i in range(20000))
    srv = tls_server([rs.send(flood), rs.drain()], ctx=pki.server_context(alpn=("h2",)))
    url = srv.url("/")
    got = fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT)
    assert got == (f'Get "{url}": '
                   "http2: Flooding was detected in this HTTP/2 session, and it must be closed")


def test_h2_connection_dropped_after_a_request_on_it_is_sent_is_tried_once_more(h2_server, pki):
    # The connection had answered (the redirect), so the server may have closed it as idle
    # just as the follow-up went out: that request is sent again, on a new connection.
    srv = h2_server(per_connection=[
        {"/a": [h2s.headers(302, [("location", "/b"), ("content-length", "0")], end=True)],
         "/b": [h2s.close()]},
        {"/b": h2s.respond(b"landed")},
    ])
    url = srv.url("/a")
    assert_success(fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT), 6, url)
    assert srv.connection_count == 2
    assert [dict(r)[":path"] for r in srv.requests[0]] == ["/a", "/b"]
    assert [dict(r)[":path"] for r in srv.requests[1]] == ["/b"]


def test_h2_reset_with_an_error_code_the_protocol_does_not_name(h2_server, pki):
    srv = h2_server(routes={"/r": [h2s.reset(0x1F5)]})
    url = srv.url("/r")
    got = fetch_one(url, env=pki.env, timeout=RUN_TIMEOUT)
    assert got == f'Get "{url}": http2: stream reset by server: unknown error code 501'

"""How the body of an HTTP/1.1 response is delimited and counted, and how faults read."""

import re

import pytest

from support import rawserver as rs
from support.runner import assert_success, fetch_one
from support.texts import READ_RESET

H = b"HTTP/1.1 200 OK\r\n"
CHUNKED = H + b"Transfer-Encoding: chunked\r\n\r\n"
BODY_1000 = bytes(range(256)) * 3 + b"z" * 232
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
# Past the first MiB a connection reads the socket in large pieces ahead of the task.
BULK = bytes(range(256)) * (12 << 10)

# (id, server script run on the connection, expected byte count)
COUNT_CASES = [
    ("content-length", rs.respond(H + b"Content-Length: 5\r\n\r\nhello"), 5),
    ("content-length-0", rs.respond(H + b"Content-Length: 0\r\n\r\n"), 0),
    ("chunked", rs.respond(CHUNKED + b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"), 11),
    ("chunked-uppercase-hex-ext-trailer",
     rs.respond(CHUNKED + b"A;name=value\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n"), 10),
    ("chunked-empty", rs.respond(CHUNKED + b"0\r\n\r\n"), 0),
    ("chunked-wins-over-length",
     rs.respond(H + b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n5\r\nhello\r\n0\r\n\r\n"), 5),
    ("until-close", rs.respond(H + b"Connection: close\r\n\r\n" + BODY_1000), 1000),
    ("http10-until-close", rs.respond(b"HTTP/1.0 200 OK\r\n\r\n" + BODY_1000), 1000),
    ("204-ignores-stray-bytes", rs.respond(b"HTTP/1.1 204 No Content\r\n\r\nstray bytes"), 0),
    ("304-ignores-stray-bytes",
     rs.respond(b"HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\nstray bytes"), 0),
    ("404-page-counted", rs.respond(b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"), 9),
    ("500-page-counted",
     rs.respond(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops"), 4),
    ("one-100-continue", rs.respond(CONTINUE + H + b"Content-Length: 2\r\n\r\nok"), 2),
    ("five-interim-responses",
     rs.respond(CONTINUE + b"HTTP/1.1 102 Processing\r\n\r\n"
                + b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                + CONTINUE * 2 + H + b"Content-Length: 2\r\n\r\nok"), 2),
    ("interim-responses-in-separate-writes",
     [rs.recv_request()] + [rs.send(CONTINUE), rs.sleep(0.05)] * 5
     + [rs.send(H + b"Content-Length: 2\r\n\r\nok")], 2),
    # The interim head and most of the final one arrive in the first read, which the final
    # head overflows: what is left of it moves to the front of the buffer to be completed.
    ("final-head-overflowing-the-first-read-after-an-interim-one",
     rs.respond(CONTINUE + H + b"X-Pad: " + b"p" * 3000 + b"\r\nContent-Length: 2\r\n\r\nok"), 2),
    ("head-and-length-body-byte-by-byte",
     [rs.recv_request(), rs.send_slowly(H + b"Content-Length: 5\r\n\r\nhello")], 5),
    ("chunked-byte-by-byte",
     [rs.recv_request(),
      rs.send_slowly(CHUNKED + b"5\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n")], 11),
    ("one-mebibyte-chunk",
     rs.respond(CHUNKED + b"100000\r\n" + b"a" * 0x100000 + b"\r\n0\r\n\r\n"), 0x100000),
    ("bulk-length", rs.respond(H + b"Content-Length: %d\r\n\r\n" % len(BULK) + BULK), len(BULK)),
    ("bulk-chunked", rs.respond(CHUNKED + b"".join(b"%x\r\n" % len(BULK[i:i + 70000])
                                                   + BULK[i:i + 70000] + b"\r\n"
                                                   for i in range(0, len(BULK), 70000))
                                + b"0\r\n\r\n"), len(BULK)),
    ("bulk-until-close", rs.respond(H + b"Connection: close\r\n\r\n" + BULK), len(BULK)),
    ("five-mebibyte-header", rs.respond(H + b"X-Big: " + b"b" * (5 << 20) + b"\r\n"
                                        + b"Content-Length: 3\r\n\r\nabc"), 3),
]


@pytest.mark.parametrize("script,nbytes", [c[1:] for c in COUNT_CASES], ids=[c[0] for c in COUNT_CASES])
def test_body_count(raw_server, script, nbytes):
    srv = raw_server(script)
    url = srv.url("/")
    assert_success(fetch_one(url), nbytes, url)


# (id, server script, line with {url} for the fetched URL)
ERROR_CASES = [
    ("closed-before-answer", [rs.recv_request(), rs.close()], 'Get "{url}": EOF'),
    ("six-interim-responses", rs.respond(CONTINUE * 6 + H + b"Content-Length: 2\r\n\r\nok"),
     'Get "{url}": http: too many 1xx informational responses'),
    ("huge-head", rs.respond(H + b"X-Huge: " + b"h" * (11 << 20) + b"\r\n\r\n"),
     'Get "{url}": http: server response headers exceeded 10485760 bytes; aborted'),
    ("length-cut-short", rs.respond(H + b"Content-Length: 100\r\n\r\n" + b"0123456789"),
     "While reading {url}: unexpected EOF"),
    ("bulk-length-cut-short",
     rs.respond(H + b"Content-Length: %d\r\n\r\n" % (len(BULK) + 100) + BULK),
     "While reading {url}: unexpected EOF"),
    ("bulk-chunked-cut-short", rs.respond(CHUNKED + b"%x\r\n" % (len(BULK) + 100) + BULK),
     "While reading {url}: unexpected EOF"),
    ("chunk-length-not-hex", rs.respond(CHUNKED + b"zz\r\nhello\r\n0\r\n\r\n"),
     "While reading {url}: invalid byte in chunk length"),
    ("chunk-without-crlf-after-data", rs.respond(CHUNKED + b"5\r\nhelloXX0\r\n\r\n"),
     "While reading {url}: malformed chunked encoding"),
    ("chunk-length-too-large", rs.respond(CHUNKED + b"1" + b"0" * 16 + b"\r\n"),
     "While reading {url}: http chunk length too large"),
    ("cut-inside-chunk", rs.respond(CHUNKED + b"a\r\nhello"),
     "While reading {url}: unexpected EOF"),
    ("cut-inside-chunk-length-line", rs.respond(CHUNKED + b"5\r\nhello\r\n1"),
     "While reading {url}: unexpected EOF"),
    ("cut-before-last-chunk", rs.respond(CHUNKED + b"5\r\nhello\r\n"),
     "While reading {url}: unexpected EOF"),
]


def test_bulk_body_reset(raw_server):
    # The read that meets the reset is one of the large reads ahead of the task.
    srv = raw_server(rs.respond(H + b"Content-Length: %d\r\n\r\n" % (2 * len(BULK)) + BULK)
                     + [rs.sleep(0.2), rs.reset()])
    url = srv.url("/")
    assert re.fullmatch(f"While reading {re.escape(url)}: read tcp 127\\.0\\.0\\.1:\\d+->"
                        f"127\\.0\\.0\\.1:{srv.port}: " + re.escape(READ_RESET),
                        fetch_one(url))


@pytest.mark.parametrize("script,line", [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES])
def test_response_fault(raw_server, script, line):
    srv = raw_server(script)
    url = srv.url("/")
    assert fetch_one(url) == line.format(url=url)

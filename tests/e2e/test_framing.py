"""How the body of an HTTP/1.1 response is delimited and counted, and how faults read."""

import pytest

from support import rawserver as rs
from support.runner import assert_success, fetch_one

H = b"HTTP/1.1 200 OK\r\n"
CHUNKED = H + b"Transfer-Encoding: chunked\r\n\r\n"
BODY_1000 = bytes(range(256)) * 3 + b"z" * 232
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"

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
    ("head-and-length-body-byte-by-byte",
     [rs.recv_request(), rs.send_slowly(H + b"Content-Length: 5\r\n\r\nhello")], 5),
    ("chunked-byte-by-byte",
     [rs.recv_request(),
      rs.send_slowly(CHUNKED + b"5\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n")], 11),
    ("one-mebibyte-chunk",
     rs.respond(CHUNKED + b"100000\r\n" + b"a" * 0x100000 + b"\r\n0\r\n\r\n"), 0x100000),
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


@pytest.mark.parametrize("script,line", [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES])
def test_response_fault(raw_server, script, line):
    srv = raw_server(script)
    url = srv.url("/")
    assert fetch_one(url) == line.format(url=url)

"""The exact bytes of the request the client sends over HTTP/1.1."""

import pytest

from support import rawserver as rs
from support.runner import assert_success, fetch_one

OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"

REQUEST_CASES = [
    # (URL after "http://" with {hp} for 127.0.0.1:PORT, request target, Authorization value, URL shown)
    ("{hp}/path?q=1#frag", "/path?q=1", None, "http://{hp}/path?q=1#frag"),
    ("{hp}", "/", None, "http://{hp}"),
    ("{hp}/", "/", None, "http://{hp}/"),
    ("{hp}/a%2Fb%20c/", "/a%2Fb%20c/", None, "http://{hp}/a%2Fb%20c/"),
    # A blank is written %20 on the request line, in the path and in the query alike; the
    # line shows the argument as given.
    ("{hp}/z?a b c", "/z?a%20b%20c", None, "http://{hp}/z?a b c"),
    ("{hp}/a b/?c d+e%20f", "/a%20b/?c%20d+e%20f", None, "http://{hp}/a b/?c d+e%20f"),
    ("user:pass@{hp}/", "/", "Basic dXNlcjpwYXNz", "http://user:***@{hp}/"),
    ("user@{hp}/", "/", "Basic dXNlcjo=", "http://user@{hp}/"),
    ("user:@{hp}/", "/", "Basic dXNlcjo=", None),
    # User information is percent-decoded before it is encoded: "a b:c/d".
    ("a%20b:c%2Fd@{hp}/", "/", "Basic YSBiOmMvZA==", None),
]


def expected_request(target, host, auth=None):
    head = f"GET {target} HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanfetch/1.1\r\n"
    if auth:
        head += f"Authorization: {auth}\r\n"
    return (head + "Accept-Encoding: gzip\r\n\r\n").encode()


@pytest.mark.parametrize("rest,target,auth,shown", REQUEST_CASES, ids=[c[0].replace("{hp}", "H").replace("/", "|") for c in REQUEST_CASES])
def test_request_bytes(raw_server, rest, target, auth, shown):
    srv = raw_server(rs.respond(OK))
    line = fetch_one("http://" + rest.format(hp=srv.host))
    if shown is not None:
        assert_success(line, 2, shown.format(hp=srv.host))
    assert srv.requests == [[expected_request(target, srv.host, auth)]]


def test_scheme_is_case_insensitive(raw_server):
    srv = raw_server(rs.respond(OK))
    url = f"HTTP://{srv.host}/x"
    assert_success(fetch_one(url), 2, url)
    assert srv.requests == [[expected_request("/x", srv.host)]]


def test_host_name_is_sent_as_written(raw_server):
    srv = raw_server(rs.respond(OK))
    url = f"http://localhost:{srv.port}/"
    assert_success(fetch_one(url), 2, url)
    assert srv.requests == [[expected_request("/", f"localhost:{srv.port}")]]


def test_password_is_masked_in_a_body_read_error(raw_server):
    srv = raw_server(rs.respond(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"))
    line = fetch_one(f"http://user:secret@{srv.host}/")
    assert line == f"While reading http://user:***@{srv.host}/: unexpected EOF"

"""Redirects: which statuses are followed, how far, what each follow-up request carries,
and the lines a broken or endless chain ends in."""

import base64

import pytest

from support import h2server as h2s
from support import rawserver as rs
from support.runner import assert_success, fetch, fetch_one
from support.texts import REFUSED

REASONS = {301: "Moved Permanently", 302: "Found", 303: "See Other", 307: "Temporary Redirect",
           308: "Permanent Redirect", 300: "Multiple Choices", 305: "Use Proxy", 399: "Odd"}


def redirect(location, status=302, body=b"", extra=b""):
    """A keep-alive redirect; `location` None leaves the header out."""
    head = b"HTTP/1.1 %d %s\r\n" % (status, REASONS[status].encode())
    if location is not None:
        head += b"Location: " + (location.encode() if isinstance(location, str) else location) + b"\r\n"
    return head + extra + b"Content-Length: %d\r\n\r\n" % len(body) + body


def ok(body):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body


def targets(srv):
    """The request targets the server saw, in order, over all connections."""
    return [r.split(b" ", 2)[1].decode() for r in srv.all_requests]


def basic(userpass):
    return "Basic " + base64.b64encode(userpass.encode()).decode()


def request_head(target, host, auth=None, referer=None):
    head = f"GET {target} HTTP/1.1\r\nHost: {host}\r\nUser-Agent: fanfetch/1.1\r\n"
    if auth:
        head += f"Authorization: {auth}\r\n"
    if referer:
        head += f"Referer: {referer}\r\n"
    return (head + "Accept-Encoding: gzip\r\n\r\n").encode()


def chain(n, final):
    """Routes /0 -> /1 -> ... -> /n, where /n answers `final`."""
    routes = {f"/{i}": redirect(f"/{i + 1}") for i in range(n)}
    routes[f"/{n}"] = final
    return routes


def test_nine_follow_ups_succeed_with_the_final_body_counted(raw_server):
    srv = raw_server(routes=chain(9, ok(b"f" * 1234)))
    url = srv.url("/0")
    assert_success(fetch_one(url), 1234, url)
    assert targets(srv) == [f"/{i}" for i in range(10)]


def test_a_tenth_follow_up_is_not_made(raw_server):
    srv = raw_server(routes=chain(10, ok(b"never")))
    assert fetch_one(srv.url("/0")) == 'Get "/10": stopped after 10 redirects'
    assert targets(srv) == [f"/{i}" for i in range(10)]


@pytest.mark.parametrize("location,shown", [
    ("/loop", "/loop"),
    # The value is named as sent, not as resolved.
    ("loop", "loop"),
    ("./loop?x=1#f", "./loop?x=1#f"),
    ("http://u:pw@{hp}/loop", "http://u:***@{hp}/loop"),
    ("//u:pw@{hp}/loop", "//u:***@{hp}/loop"),
])
def test_loop_names_the_last_location_as_sent(raw_server, location, shown):
    srv = raw_server(routes={})
    srv.handler.routes.update({"/loop": redirect(location.format(hp=srv.host)),
                               "/loop?x=1": redirect(location.format(hp=srv.host))})
    line = fetch_one(srv.url("/loop"))
    assert line == f'Get "{shown.format(hp=srv.host)}": stopped after 10 redirects'
    assert len(srv.all_requests) == 10


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_followed_statuses_lead_to_a_plain_get(raw_server, status):
    srv = raw_server(routes={"/a": redirect("/b", status, body=b"moved"), "/b": ok(b"there")})
    url = srv.url("/a")
    assert_success(fetch_one(url), 5, url)
    assert srv.all_requests[1] == request_head("/b", srv.host, referer=url)


@pytest.mark.parametrize("response", [
    redirect(None, 301, body=b"no location"),
    redirect(None, 302, body=b"no location"),
    redirect(b"", 307, body=b"empty one"),
    redirect(b"", 308, body=b"empty two"),
    redirect("/b", 300, body=b"not follow"),
    redirect("/b", 305, body=b"not follow"),
    redirect("/b", 399, body=b"not follow"),
], ids=["301-none", "302-none", "307-empty", "308-empty", "300", "305", "399"])
def test_response_not_followed_is_the_final_one(raw_server, response):
    srv = raw_server(routes={"/a": response, "/b": ok(b"wrong")})
    url = srv.url("/a")
    assert_success(fetch_one(url), len(response.split(b"\r\n\r\n", 1)[1]), url)
    assert targets(srv) == ["/a"]


def test_referer_and_authorization_follow_each_hop(raw_server):
    srv = raw_server(routes={})
    hp = srv.host
    srv.handler.routes.update({
        # Relative: the user information of the base URL is kept.
        "/a": redirect("/b"),
        # Absolute without user information: no Authorization any more.
        "/b": redirect(f"http://{hp}/c#x"),
        # Absolute with other user information: that one is sent.
        "/c": redirect(f"http://other:pw2@{hp}/d"),
        "/d": ok(b"done"),
    })
    url = f"http://user:pw@{hp}/a#frag"
    # The success line names the argument, password masked.
    assert_success(fetch_one(url), 4, f"http://user:***@{hp}/a#frag")
    assert srv.all_requests == [
        request_head("/a", hp, auth=basic("user:pw")),
        request_head("/b", hp, auth=basic("user:pw"), referer=f"http://{hp}/a#frag"),
        request_head("/c", hp, referer=f"http://{hp}/b"),
        request_head("/d", hp, auth=basic("other:pw2"), referer=f"http://{hp}/c#x"),
    ]


@pytest.mark.parametrize("location,reason", [
    ("%zz", 'parse "%zz": invalid URL escape "%zz"'),
    ("http://[::1/x", "parse \"http://[::1/x\": missing ']' in host"),
    ("http://h:port/", 'parse "http://h:port/": invalid port ":port" after host'),
    ("/ok#%zz", 'parse "/ok#%zz": invalid URL escape "%zz"'),
])
def test_unparsable_location_names_the_url_that_carried_it(raw_server, location, reason):
    srv = raw_server(routes={"/a": redirect("/b"), "/b": redirect(location)})
    line = fetch_one(f"http://u:secret@{srv.host}/a")
    assert line == (f'Get "http://u:***@{srv.host}/b": failed to parse Location header '
                    f'"{location}": {reason}')
    assert targets(srv) == ["/a", "/b"]


# A Location with a password that does not parse: the value and the parser's own quote of it
# both show it masked. (`{hp}` is the server's host:port.)
MASKED_LOCATION_CASES = [
    ("http://u:pw@127.0.0.1:abc/", "http://u:***@127.0.0.1:abc/", 'invalid port ":abc" after host'),
    ("http://u:pw@[::1/", "http://u:***@[::1/", "missing ']' in host"),
    ("http://u:pw@{hp}/%zz", "http://u:***@{hp}/%zz", 'invalid URL escape "%zz"'),
    ("//u:pw@{hp}:abc/", "//u:***@{hp}:abc/", 'invalid port ":abc" after host'),
]


def _masked_location_line(url, shown, reason):
    return (f'Get "{url}": failed to parse Location header "{shown}": '
            f'parse "{shown}": {reason}')


@pytest.mark.parametrize("location,shown,reason", MASKED_LOCATION_CASES)
def test_unparsable_location_never_shows_its_password(raw_server, location, shown, reason):
    srv = raw_server(routes={})
    srv.handler.routes["/a"] = redirect(location.format(hp=srv.host))
    line = fetch_one(srv.url("/a"))
    assert line == _masked_location_line(srv.url("/a"), shown.format(hp=srv.host), reason)
    assert "pw" not in line


@pytest.mark.parametrize("location,shown,reason", MASKED_LOCATION_CASES[:1])
def test_unparsable_location_over_h2_never_shows_its_password(h2_server, pki, location, shown,
                                                              reason):
    srv = h2_server(routes={"/a": [h2s.headers(302, [("location", location),
                                                     ("content-length", "0")], end=True)]})
    line = fetch_one(srv.url("/a"), env=pki.env, timeout=30)
    assert line == _masked_location_line(srv.url("/a"), shown, reason)


def test_blanks_in_a_location_query_go_out_escaped(raw_server):
    # Raw blanks on the request line would end the target early.
    srv = raw_server(routes={"/a": redirect("/z?a b c"), "/z?a%20b%20c": ok(b"there")})
    url = srv.url("/a")
    assert_success(fetch_one(url), 5, url)
    assert srv.all_requests[1].startswith(b"GET /z?a%20b%20c HTTP/1.1\r\n")


def test_blanks_in_a_location_go_out_escaped_over_h2(h2_server, pki):
    srv = h2_server(routes={"/a": [h2s.headers(302, [("location", "/y z?q r"),
                                                     ("content-length", "0")], end=True)],
                            "/y%20z?q%20r": h2s.respond(b"here")})
    url = srv.url("/a")
    assert_success(fetch_one(url, env=pki.env, timeout=30), 4, url)
    assert [dict(r)[":path"] for r in srv.all_requests] == ["/a", "/y%20z?q%20r"]


def test_failed_follow_up_names_its_own_url(raw_server, closed_port):
    srv = raw_server(routes={"/a": redirect(f"http://u:pw@127.0.0.1:{closed_port}/gone")})
    assert fetch_one(srv.url("/a")) == (
        f'Get "http://u:***@127.0.0.1:{closed_port}/gone": '
        f"dial tcp 127.0.0.1:{closed_port}: {REFUSED}")


def test_follow_up_to_unsupported_scheme_names_the_location(raw_server):
    srv = raw_server(routes={"/a": redirect("ftp://files.example/x")})
    assert fetch_one(srv.url("/a")) == \
        'Get "ftp://files.example/x": unsupported protocol scheme "ftp"'


def test_redirect_with_a_big_body_is_still_followed(raw_server):
    big = bytes(range(256)) * 400  # 102400 bytes, far past what is drained
    srv = raw_server(routes={"/a": redirect("/b", 301, body=big), "/b": ok(b"small")})
    url = srv.url("/a")
    assert_success(fetch_one(url), 5, url)


def test_redirect_body_that_never_comes_is_not_waited_for(raw_server):
    # A declared length past the drain limit is not read at all: the follow-up goes out at once
    # even though the server sends only part of the body and then holds the connection.
    srv = raw_server(per_connection=[
        [rs.recv_request(),
         rs.send(b"HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 1000000\r\n\r\npart"),
         rs.sleep(30)],
        rs.Routes({"/b": ok(b"small")}),
    ])
    url = srv.url("/a")
    assert_success(fetch_one(url, timeout=10), 5, url)


def test_redirect_body_cut_short_is_still_followed(raw_server):
    srv = raw_server(routes={
        "/a": [rs.send(b"HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 100\r\n\r\nshort"),
               rs.close()],
        "/b": ok(b"small"),
    })
    url = srv.url("/a")
    assert_success(fetch_one(url), 5, url)


# Redirects whose small body does not come, or comes too slowly: the follow-up is known, so the
# drain (only there to keep the connection) must not hold the URL. Each first connection stays
# silent for 30 s after what it sent.
STALLED_REDIRECTS = {
    "length-no-body": [rs.send(b"HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 100\r\n\r\n")],
    "no-length-silent": [rs.send(b"HTTP/1.1 302 Found\r\nLocation: /b\r\n\r\n")],
    "chunked-no-chunk": [rs.send(b"HTTP/1.1 302 Found\r\nLocation: /b\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n")],
    "dripped-1-byte-per-s": [rs.send(b"HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 100"
                                     b"\r\n\r\n"), rs.send_slowly(b"x" * 100, delay=1)],
}


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
@pytest.mark.parametrize("shape", STALLED_REDIRECTS)
def test_redirect_body_that_stalls_does_not_hold_the_url(raw_server, tls_server, pki, shape, tls):
    start = tls_server if tls else raw_server
    srv = start(per_connection=[
        [rs.recv_request(), *STALLED_REDIRECTS[shape], rs.sleep(30)],
        rs.Routes({"/b": ok(b"small")}),
    ])
    url = srv.url("/a")
    res = fetch(url, env=pki.env if tls else None, timeout=10)
    assert_success(res.results[0], 5, url)
    assert res.elapsed < 3, res.describe()
    assert targets(srv) == ["/a", "/b"]


def test_h2_redirect_body_that_never_comes_does_not_hold_the_url(h2_server, pki):
    srv = h2_server(routes={
        "/a": [h2s.headers(302, [("location", "/b")]), h2s.sleep(30)],
        "/b": h2s.respond(b"small"),
    })
    url = srv.url("/a")
    res = fetch(url, env=pki.env, timeout=10)
    assert_success(res.results[0], 5, url)
    assert res.elapsed < 3, res.describe()

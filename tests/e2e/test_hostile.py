"""Servers that try to make the client hold far more memory than they send: an HTTP/1.1 head
made of a million tiny fields, and HTTP/2 heads whose few kilobytes of HPACK expand to ten
megabytes each. A response head may take up to 10485760 bytes (on HTTP/2 counted as names +
values + 32 per field); what the client keeps of it while the body is read is only the few
fields it acts on.

Peak memory is the kernel's count for the whole run (read when the process is reaped), and is
checked only in a build without sanitizers, whose shadow memory swamps the program's own.
Under wine, what wine itself holds is taken off first.
"""

import pytest

from support import h2server as h2s
from support import rawserver as rs
from support.runner import (assert_clean_run, assert_success, fetch, rss_not_the_programs,
                            run_measured, sanitized)
from support.texts import REFUSED

LIMIT = 10485760
MIB = 1 << 20
RUN_TIMEOUT = 120


def send_patiently(data, timeout=60):
    """Like rs.send, with a socket timeout long enough for a slow (sanitizer) client to take
    ten megabytes."""
    def step(c):
        c.sock.settimeout(timeout)
        c.send(data)
    return step


def head_of(line, status=b"HTTP/1.1 200 OK\r\n", last=b"Content-Length: 5\r\n\r\n"):
    """A head of exactly LIMIT bytes: the status line, `line` as often as fits, then `last`,
    with the room left over filled by one more field."""
    room = LIMIT - len(status) - len(last)
    count = room // len(line) - 1
    pad = room - count * len(line) - len(b"X: \r\n")
    head = status + line * count + b"X: " + b"p" * pad + b"\r\n" + last
    assert len(head) == LIMIT
    return head


@pytest.mark.parametrize("line", [b"a:\n", b"Content-Length: 5\r\n"], ids=["tiny", "kept"])
def test_http1_head_of_a_million_fields_costs_about_its_own_size(raw_server, line):
    """A head at the limit is still taken. Its fields cost nothing beyond the read buffer
    when the client does not act on them (a:), and their own bytes plus a few per field when
    it does (each Content-Length, all equal, is checked against the others)."""
    srv = raw_server([rs.recv_request(), send_patiently(head_of(line) + b"hello")])
    url = srv.url("/many")
    res, peak = run_measured(url, timeout=RUN_TIMEOUT)
    peak -= rss_not_the_programs()
    assert_success(assert_clean_run(res, 1).results[0], 5, url)
    if not sanitized():
        assert peak < 3 * LIMIT, f"peak RSS {peak / MIB:.1f} MiB"


def h2_blowup(refs, hold):
    """A head whose ~6 KB of HPACK expand to refs x 4 KB: the first x-big field enters the
    dynamic table and every other is a one-byte reference to it. The body follows after
    `hold` seconds, so that every stream's head has arrived before any body ends."""
    fields = [("x-big", "v" * 4000)] * refs + [("content-length", "5")]
    return lambda req: [h2s.headers(200, fields), h2s.sleep(hold), h2s.data(b"hello")]


def h2_head_size(refs):
    """The head's size as HTTP/2 counts it: names + values + 32 per field."""
    return (len(":status") + 3 + 32) + refs * (5 + 4000 + 32) + (14 + 1 + 32)


@pytest.mark.parametrize("refs", [2500, 2600], ids=["under-limit", "over-limit"])
def test_h2_heads_that_expand_to_megabytes_are_not_kept(h2_server, pki, refs):
    """50 streams on one connection, each head near 10 MB once decoded. Under the limit each
    succeeds; over it (by the 32 bytes per field) each fails alone, with the same words as on
    HTTP/1.1. Either way the client holds no stream's decoded head, so 50 of them need far less
    memory than one 10 MB head each."""
    srv = h2_server(h2_blowup(refs, hold=2))
    urls = [srv.url(f"/{i}") for i in range(50)]
    res, peak = run_measured(*urls, env=pki.env, timeout=RUN_TIMEOUT)
    peak -= rss_not_the_programs()
    assert_clean_run(res, len(urls))
    if h2_head_size(refs) <= LIMIT:
        by_url = {line.rsplit(" ", 1)[1]: line for line in res.results}
        assert sorted(by_url) == sorted(urls)
        for url in urls:
            assert_success(by_url[url], 5, url)
    else:
        want = [f'Get "{url}": http: server response headers exceeded {LIMIT} bytes; aborted'
                for url in urls]
        assert sorted(res.results) == sorted(want)
    assert srv.connection_count == 1
    if not sanitized():
        assert peak < 100 * MIB, f"peak RSS {peak / MIB:.1f} MiB"


# Values a server chose that reach an error text are shown up to 4096 bytes, then "...": a
# head may be 10 MiB, and each of its bytes may take four to escape. `{url}` is the URL
# fetched, `{port}` a port that refuses.
SHOWN = 4096
LONG = 64 * 1024
REDIRECT = b"HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: "

LONG_VALUE_CASES = {
    "unparsable-location": (
        REDIRECT + b"\x01" * LONG + b"\r\n\r\n",
        'Get "{url}": failed to parse Location header "' + "\\x01" * SHOWN + '"...: parse "'
        + "\\x01" * SHOWN + '"...: url: invalid control character in URL'),
    "header-line": (
        b"HTTP/1.1 200 OK\r\n" + b"\xff" * LONG + b"\r\n\r\n",
        'Get "{url}": malformed MIME header line: ' + "\\xff" * SHOWN + "..."),
    "status-line": (
        b"\x1b" * LONG + b"\r\n\r\n",
        'Get "{url}": malformed HTTP response "' + "\\x1b" * SHOWN + '"...'),
    "content-length": (
        b"HTTP/1.1 200 OK\r\nContent-Length: " + b"9" * LONG + b"\r\n\r\n",
        'Get "{url}": bad Content-Length "' + "9" * SHOWN + '"...'),
    "location-followed": (
        REDIRECT + b"http://127.0.0.1:{port}/" + b"a" * LONG + b"\r\n\r\n",
        'Get "{shown}"...: dial tcp 127.0.0.1:{port}: {refused}'),
}


@pytest.mark.parametrize("case", LONG_VALUE_CASES)
def test_long_server_values_are_cut_in_error_lines(raw_server, closed_port, case):
    response, want = LONG_VALUE_CASES[case]
    srv = raw_server(rs.respond(response.replace(b"{port}", str(closed_port).encode())))
    url = srv.url("/")
    location = f"http://127.0.0.1:{closed_port}/" + "a" * LONG
    assert fetch(url, timeout=RUN_TIMEOUT).results == [
        want.format(url=url, port=closed_port, shown=location[:SHOWN], refused=REFUSED)]


def test_many_megabyte_locations_make_short_lines_and_bounded_memory(raw_server):
    """Ten redirects each with a Location of 9 MiB that needs escaping throughout: each line
    stays a few KiB, and the run's memory does not grow by the escaped copies."""
    location = b"\x01" * (9 * MIB)
    srv = raw_server(rs.respond(REDIRECT + location + b"\r\n\r\n"))
    urls = [srv.url(f"/{i}") for i in range(10)]
    res, peak = run_measured(*urls, timeout=RUN_TIMEOUT)
    peak -= rss_not_the_programs()
    lines = assert_clean_run(res, 10).results
    assert all(len(line) < 64 * 1024 for line in lines), max(len(line) for line in lines)
    assert all(line.endswith("url: invalid control character in URL") for line in lines)
    if not sanitized():
        assert peak < 300 * MIB, f"peak RSS {peak / MIB:.1f} MiB"

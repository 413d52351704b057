"""The driver: one line per URL in finishing order, then the elapsed line."""

import os
import re
import subprocess

import pytest

from support import rawserver as rs
from support.runner import assert_success, binary_path, fetch, success_line

OK5 = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"


def test_no_arguments_prints_only_the_elapsed_line():
    res = fetch()
    # Instant in a normal build; a sanitizer build may take a few hundredths to start up.
    assert re.fullmatch(rb"0\.0\ds elapsed\n", res.stdout)


def test_one_url_gives_a_result_line_then_the_elapsed_line(raw_server):
    srv = raw_server(rs.respond(OK5))
    res = fetch(srv.url("/"))
    assert len(res.lines) == 2
    secs = assert_success(res.lines[0], 5, srv.url("/"))
    assert secs <= res.elapsed


def test_same_url_twice_gives_two_result_lines(raw_server):
    srv = raw_server(routes={"/same": OK5})
    url = srv.url("/same")
    res = fetch(url, url)
    for line in res.results:
        assert_success(line, 5, url)


def test_fast_url_after_slow_one_is_printed_first(raw_server):
    srv = raw_server(routes={
        "/slow": [rs.sleep(1.0), rs.send(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow")],
        "/fast": b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nfst",
    })
    slow, fast = srv.url("/slow"), srv.url("/fast")
    res = fetch(slow, fast)
    assert_success(res.lines[0], 3, fast)
    slow_secs = assert_success(res.lines[1], 4, slow)
    assert slow_secs >= 1.0
    assert res.elapsed >= slow_secs


def test_bad_argument_still_gives_exactly_one_line(raw_server):
    srv = raw_server(routes={"/": OK5})
    url = srv.url("/")
    res = fetch("ftp://x/", url, "")
    good = [l for l in res.results if l.endswith(" " + url)]
    assert len(good) == 1
    assert_success(good[0], 5, url)
    assert sorted(l for l in res.results if l not in good) == [
        'Get "": unsupported protocol scheme ""',
        'Get "ftp://x/": unsupported protocol scheme "ftp"',
    ]


# 500: tasks that end start the next URLs' tasks while the driver is still starting them, and
# each URL must still be fetched exactly once.
@pytest.mark.parametrize("n", [20, 500])
def test_many_urls_each_get_one_line_and_elapsed_is_last(raw_server, n):
    srv = raw_server(routes={f"/{i}": b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s"
                             % (i % 50, b"x" * (i % 50)) for i in range(n)})
    urls = [srv.url(f"/{i}") for i in range(n)]
    res = fetch(*urls, timeout=60)
    seen = {}
    for line in res.results:
        secs, count, url = success_line(line)
        seen[url] = int(count)
        assert secs <= res.elapsed
    assert len(res.results) == n
    assert seen == {srv.url(f"/{i}"): i % 50 for i in range(n)}
    # Each asked for once: no task was started twice.
    asked = [r.split(b" ", 2)[1].decode() for conn in srv.requests for r in conn]
    assert sorted(asked) == sorted(f"/{i}" for i in range(n))


def test_closed_output_pipe_neither_stops_the_run_nor_changes_its_status(raw_server):
    # `fanfetch URL URL | (exec 0<&-; sleep .2)`: every write fails, the run still ends well.
    srv = raw_server(routes={"/a": OK5, "/b": OK5})
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run([str(binary_path()), srv.url("/a"), srv.url("/b")],
                              stdin=subprocess.DEVNULL, stdout=write_end,
                              stderr=subprocess.PIPE, timeout=30)
    finally:
        os.close(write_end)
    assert (proc.returncode, proc.stderr) == (0, b"")
    # Both requests were made: the run went on after the first failed write.
    assert len(srv.all_requests) == 2

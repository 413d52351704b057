"""gzip bodies: a response whose only content coding is "gzip" is counted decoded; any other
coding is counted as sent. Faults in the gzip stream end the task with a read error line."""

import gzip
import random
import subprocess
import time
import zlib

import pytest

from support import rawserver as rs
from support.runner import (assert_clean_run, assert_success, binary_path, fetch, fetch_one,
                            rss_not_the_programs, Result)

H = b"HTTP/1.1 200 OK\r\n"
TEXT = b"".join(b"line %05d: the quick brown fox jumps over the lazy dog\n" % i for i in range(400))
GZ = gzip.compress(TEXT, mtime=0)


def length_response(body, coding=b"gzip"):
    head = H + b"Content-Length: %d\r\n" % len(body)
    if coding is not None:
        head += b"Content-Encoding: " + coding + b"\r\n"
    return head + b"\r\n" + body


def chunked_response(body, coding=b"gzip", size=100):
    parts = [H + b"Transfer-Encoding: chunked\r\nContent-Encoding: " + coding + b"\r\n\r\n"]
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        parts.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
    parts.append(b"0\r\n\r\n")
    return b"".join(parts)


def until_close_response(body, coding=b"gzip"):
    return H + b"Content-Encoding: " + coding + b"\r\nConnection: close\r\n\r\n" + body


def raw_deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def with_trailer(data, crc=None, size=None):
    """A member built by hand: a bare header, raw deflate data, then the trailer given."""
    crc = zlib.crc32(data) if crc is None else crc
    size = len(data) if size is None else size
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + raw_deflate(data)
            + crc.to_bytes(4, "little") + (size & 0xFFFFFFFF).to_bytes(4, "little"))


# (id, server script, expected byte count)
COUNT_CASES = [
    ("gzip-length", rs.respond(length_response(GZ)), len(TEXT)),
    ("gzip-upper-case", rs.respond(length_response(GZ, b"GZIP")), len(TEXT)),
    ("gzip-chunked", rs.respond(chunked_response(GZ, size=7)), len(TEXT)),
    ("gzip-until-close", rs.respond(until_close_response(GZ)), len(TEXT)),
    ("gzip-byte-by-byte",
     [rs.recv_request(), rs.send_slowly(chunked_response(gzip.compress(TEXT[:3000]), size=50), piece=3)],
     3000),
    ("gzip-three-members",
     rs.respond(length_response(gzip.compress(b"one\n") + gzip.compress(b"") + GZ)), 4 + len(TEXT)),
    ("gzip-name-and-header-crc",
     # FNAME and FHCRC set: the header's CRC-32, low 16 bits, after the name.
     rs.respond(length_response(
         (lambda h: h + (zlib.crc32(h) & 0xFFFF).to_bytes(2, "little"))(
             b"\x1f\x8b\x08\x0a\x00\x00\x00\x00\x00\x03name.txt\x00")
         + raw_deflate(TEXT) + zlib.crc32(TEXT).to_bytes(4, "little")
         + len(TEXT).to_bytes(4, "little"))), len(TEXT)),
    ("gzip-empty-body-with-length", rs.respond(length_response(b"")), 0),
    ("gzip-empty-body-chunked", rs.respond(chunked_response(b"")), 0),
    ("gzip-empty-body-until-close", rs.respond(until_close_response(b"")), 0),
    ("gzip-empty-member", rs.respond(length_response(gzip.compress(b""))), 0),
    # Not the single coding "gzip": the bytes as sent are counted.
    ("x-gzip-not-decoded", rs.respond(length_response(GZ, b"x-gzip")), len(GZ)),
    ("gzip-identity-not-decoded", rs.respond(length_response(GZ, b"gzip, identity")), len(GZ)),
    ("gzip-twice-not-decoded", rs.respond(length_response(GZ, b"gzip, gzip")), len(GZ)),
    ("deflate-not-decoded",
     rs.respond(length_response(zlib.compress(TEXT), b"deflate")), len(zlib.compress(TEXT))),
    ("br-not-decoded", rs.respond(length_response(b"not really brotli", b"br")), 17),
    ("no-coding-not-decoded", rs.respond(length_response(GZ, None)), len(GZ)),
]


@pytest.mark.parametrize("script,nbytes", [c[1:] for c in COUNT_CASES], ids=[c[0] for c in COUNT_CASES])
def test_gzip_count(raw_server, script, nbytes):
    srv = raw_server(script)
    url = srv.url("/")
    assert_success(fetch_one(url), nbytes, url)


# (id, server script, line with {url} for the fetched URL)
ERROR_CASES = [
    ("not-gzip-at-all", rs.respond(length_response(b"<html>hello, world</html>")),
     "While reading {url}: gzip: invalid header"),
    ("short-non-gzip-body", rs.respond(length_response(b"hello")),
     "While reading {url}: unexpected EOF"),
    ("bad-method", rs.respond(length_response(GZ[:2] + b"\x07" + GZ[3:])),
     "While reading {url}: gzip: invalid header"),
    ("bad-crc", rs.respond(length_response(with_trailer(TEXT, crc=zlib.crc32(TEXT) ^ 1))),
     "While reading {url}: gzip: invalid checksum"),
    ("bad-length", rs.respond(length_response(with_trailer(TEXT, size=len(TEXT) + 1))),
     "While reading {url}: gzip: invalid checksum"),
    ("bad-crc-in-second-member",
     rs.respond(chunked_response(GZ + with_trailer(b"second", crc=0), size=1000)),
     "While reading {url}: gzip: invalid checksum"),
    ("cut-in-header", rs.respond(length_response(GZ[:6])), "While reading {url}: unexpected EOF"),
    ("cut-in-deflate-data", rs.respond(length_response(GZ[:len(GZ) // 2])),
     "While reading {url}: unexpected EOF"),
    ("cut-in-trailer", rs.respond(chunked_response(GZ[:-3])), "While reading {url}: unexpected EOF"),
    ("connection-closed-mid-body",
     rs.respond(H + b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(GZ) + GZ[:100]),
     "While reading {url}: unexpected EOF"),
    ("five-bytes-after-member", rs.respond(length_response(GZ + b"\x00junk")),
     "While reading {url}: unexpected EOF"),
    ("twelve-bytes-after-member", rs.respond(until_close_response(GZ + b"trailing junk"[:12])),
     "While reading {url}: gzip: invalid header"),
    # Deflate data starting with a final block of the reserved type 3.
    ("corrupt-deflate-data",
     rs.respond(length_response(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x07" + b"\x00" * 16)),
     "While reading {url}: flate: corrupt input before offset 1"),
]


@pytest.mark.parametrize("script,line", [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES])
def test_gzip_fault(raw_server, script, line):
    srv = raw_server(script)
    url = srv.url("/")
    assert fetch_one(url) == line.format(url=url)


def test_gzip_and_plain_bodies_on_one_connection(raw_server):
    """A decoded body leaves the connection framed for the next response on it."""
    srv = raw_server(routes={"/gz": length_response(GZ), "/plain": length_response(b"plain", None),
                             "/gz2": chunked_response(GZ, size=333)})
    urls = [srv.url("/gz"), srv.url("/plain"), srv.url("/gz2")]
    res = fetch(*urls)
    by_url = {line.rsplit(" ", 1)[1]: line for line in res.results}
    assert_success(by_url[urls[0]], len(TEXT), urls[0])
    assert_success(by_url[urls[1]], 5, urls[1])
    assert_success(by_url[urls[2]], len(TEXT), urls[2])


def send_patiently(data, timeout=60):
    """Like rs.send, but waits as long as the client takes to read: recv_request leaves a
    0.5 s timeout on the socket, and a binary busy decoding (or slowed by a sanitizer or a
    loaded machine) can take longer than that to drain a large body."""
    def step(c):
        c.sock.settimeout(timeout)
        c.send(data)
    return step


def sanitized(path):
    """Whether the binary was built with a sanitizer, whose shadow memory swamps its own."""
    data = path.read_bytes()
    return b"__asan_init" in data or b"__tsan_init" in data


def peak_rss(pid):
    """The process's peak resident set size so far in bytes (VmHWM), or 0 once it has gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def test_large_gzip_body_counted_decoded(raw_server):
    """50 MiB decoded from about 28 MiB sent: counted exactly, in memory that does not grow
    with the body. The server holds back the last chunk for a moment, so that the binary's
    peak memory can be read while it waits with the whole body decoded."""
    size = 50 << 20
    data = random.Random(5).randbytes(size // 2).hex().encode()  # text that halves, no more
    body = gzip.compress(data, compresslevel=1, mtime=0)
    assert len(body) > 24 << 20
    del data
    whole = chunked_response(body, size=65536)
    last = b"0\r\n\r\n"
    assert whole.endswith(last)
    srv = raw_server([rs.recv_request(), send_patiently(whole[:-len(last)]), rs.sleep(1.5),
                      rs.send(last)])
    url = srv.url("/big")
    proc = subprocess.Popen([binary_path(), url], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    peak = 0
    try:
        while proc.poll() is None:
            peak = max(peak, peak_rss(proc.pid))
            time.sleep(0.02)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    res = assert_clean_run(Result((url,), out, err, proc.returncode), 1)
    assert_success(res.results[0], size, url)
    if not sanitized(binary_path()):
        # Neither the decoded body nor the compressed one was held whole (under wine, once
        # wine's own share is taken off).
        assert 0 < peak < (24 << 20) + rss_not_the_programs(), f"peak RSS {peak} bytes"


@pytest.mark.nginx
def test_nginx_gzip_counted_decoded(nginx):
    srv = nginx(server_extra="gzip on; gzip_types *; gzip_min_length 0;")
    text = b"".join(b"%06d nginx compresses this line on the fly\n" % i for i in range(50000))
    srv.write("log.txt", text)
    srv.write("tiny.txt", b"x")
    srv.start()
    big, tiny = srv.url("/log.txt"), srv.url("/tiny.txt")
    res = fetch(big, tiny, timeout=60)
    by_url = {line.rsplit(" ", 1)[1]: line for line in res.results}
    assert_success(by_url[big], len(text), big)
    assert_success(by_url[tiny], 1, tiny)
    # nginx did compress: far fewer bytes went out than the file holds.
    sent = [int(line.split()[9]) for line in srv.access_log().splitlines() if "/log.txt" in line]
    assert sent and sent[0] < len(text) // 4

#!/usr/bin/python3
"""Writes hand-made seed inputs into fuzz/corpus/<target>/ (seed-* files): realistic examples
of what each target parses, so that a campaign starts from valid shapes and mutates them.
Campaigns merge the seeds with what they find; run this again only to add new seeds.

Usage: fuzz/make_seeds.py [target...]
"""

import gzip
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def text(n, seed=1):
    words = [b"alpha ", b"bravo ", b"charlie ", b"delta\n", b"echo ", b"foxtrot "]
    out, x = b"", seed
    while len(out) < n:
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        out += words[(x >> 24) % len(words)]
    return out[:n]


def raw_deflate(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
    return c.compress(data) + c.flush()


def member(data, flags=0, extra=b"", name=b"", comment=b"", level=6, bad_crc=False,
           strategy=zlib.Z_DEFAULT_STRATEGY):
    h = b"\x1f\x8b\x08" + bytes([flags]) + b"\x00\x00\x00\x00\x00\x03"
    if flags & 4:
        h += struct.pack("<H", len(extra)) + extra
    if flags & 8:
        h += name + b"\0"
    if flags & 16:
        h += comment + b"\0"
    if flags & 2:
        h += struct.pack("<H", zlib.crc32(h) & 0xFFFF)
    crc = zlib.crc32(data) ^ (1 if bad_crc else 0)
    return h + raw_deflate(data, level, strategy) + struct.pack("<II", crc, len(data) & 0xFFFFFFFF)


def gzip_streams():
    t = text(3000)
    return {
        "empty": member(b""),
        "short-fixed": member(b"hello, world\n"),
        "text-dynamic": member(t),
        "stored": member(t[:700], level=0),
        "huffman-only": member(t[:900], strategy=zlib.Z_HUFFMAN_ONLY),
        "rle": member(b"a" * 500 + b"b" * 300, strategy=zlib.Z_RLE),
        "all-header-fields": member(b"named\n", flags=2 | 4 | 8 | 16, extra=b"AB\x02\x00xy",
                                    name=b"file.txt", comment=b"a comment"),
        "two-members": member(b"first\n") + member(text(400, 3)),
        "python-gzip": gzip.compress(text(1200, 5), mtime=0),
        "truncated": member(t)[:-5],
        "bad-checksum": member(b"checksum me\n", bad_crc=True),
        "trailing-garbage": member(b"x\n") + b"garbage",
    }


def h1_heads():
    return {
        "ok": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\n",
        "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n",
        "redirect": b"HTTP/1.0 301 Moved Permanently\r\nLocation: /x\r\n\r\n",
        "folded": b"HTTP/1.1 404 Not Found\r\nX: a\r\n b\r\nContent-Length: 0\r\n\r\n",
        "lf-only": b"HTTP/1.1 204 No Content\nServer: s\n\n",
    }


def chunked_bodies():
    return {
        "simple": b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
        "ext-trailer": b"4;name=value\r\nwiki\r\n0\r\nExpires: never\r\n\r\n",
        "hex-upper": b"1A\r\n" + b"z" * 26 + b"\r\n0\r\n\r\nEXTRA",
        "truncated": b"10\r\nshort",
    }


def h1_responses():
    ok = b"HTTP/1.1 200 OK\r\n"
    chunked = ok + b"Transfer-Encoding: chunked\r\n\r\n"
    # First byte: the target's own (piece size, read size, a pooled connection).
    return {
        "length": b"\x00" + ok + b"Content-Length: 5\r\n\r\nhello",
        "length-then-more": b"\x13" + ok + b"Content-Length: 5\r\n\r\nhelloHTTP/1.1 200",
        "length-cut-short": b"\x3a" + ok + b"Content-Length: 50\r\n\r\nhello",
        "chunked-trailer": b"\x09" + chunked + b"5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
        "chunked-malformed": b"\x02" + chunked + b"5\r\nhelloXX0\r\n\r\n",
        "until-close": b"\x25" + ok + b"Connection: close\r\n\r\n" + b"z" * 300,
        "http10-keep-alive": b"\x11" + b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n"
        + b"Content-Length: 2\r\n\r\nok",
        "no-body-stray-bytes": b"\x04" + b"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\nstray",
        "interim": b"\x0b" + b"HTTP/1.1 100 Continue\r\n\r\n" + ok + b"Content-Length: 2\r\n\r\nok",
        "bad-length": b"\x01" + ok + b"Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
        "head-too-large": b"\x07" + ok + b"X-Big: " + b"b" * 1100 + b"\r\n\r\n",
        "eof-at-once-pooled": b"\x40",
        "eof-in-head-pooled": b"\x45" + b"HTTP/1.1 200 OK\r\nContent-",
    }


def bypass_inputs():
    return {
        "domain": b"example.com,.internal.test\nwww.example.com\n443",
        "port": b"example.com:8080, *.corp\nexample.com\n8080",
        "cidr": b"10.0.0.0/8,fd00::/8,192.168.1.7\n10.2.3.4\n80",
        "v6": b"[::1]:8080,2001:db8::1\n2001:db8::1\n443",
        "star": b"*\nanything\n1",
        "idn": "b\u00fccher.example\nxn--bcher-kva.example\n80".encode(),
    }


def urls():
    return {
        "plain": b"http://example.com/",
        "full": b"https://user:pw@Example.COM:8443/a/../b/./c?q=1&r=%41#frag",
        "v6": b"http://[fe80::1%25eth0]:80/x",
        "idn": "http://b\u00fccher.example/\u00e4".encode(),
        "relative-ish": b"HTTP://a.b/%zz/ /?\x7f",
    }


def socks5_inputs():
    # The proxy's side of a CONNECT: method choice, [auth status], reply with bound address.
    # The first byte chooses whether the client offers a user name and how the bytes arrive.
    v4 = b"\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34"
    return {
        "no-auth-v4": b"\x00" + b"\x05\x00" + v4,
        "auth-v6": b"\x01" + b"\x05\x02" + b"\x01\x00" + b"\x05\x00\x00\x04" + bytes(16) + b"\x00\x50",
        "domain": b"\x02" + b"\x05\x00" + b"\x05\x00\x00\x03\x09proxy.lan\x04\x38",
        "refused": b"\x03" + b"\x05\x00" + b"\x05\x05\x00\x01" + bytes(6),
        "no-method": b"\x00" + b"\x05\xff",
        "auth-failed": b"\x01" + b"\x05\x02" + b"\x01\x01",
    }


def connect_inputs():
    # The proxy's answer to CONNECT; the first byte chooses how the bytes arrive.
    return {
        "ok": b"\x00HTTP/1.1 200 Connection established\r\n\r\n",
        "ok-headers": b"\x05HTTP/1.0 200 OK\r\nProxy-Agent: p\r\nContent-Length: 0\r\n\r\n",
        "refused": b"\x02HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\n\r\nno\n",
        "auth": b"\x01HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
        "early-data": b"\x00HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01",
    }


# HTTP/2 frames, as a server sends them.
def frame(ftype, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


DATA, HEADERS, RST, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, PADDED, ACK = 1, 4, 8, 1


def hpack_literal(name, value):
    # Literal without indexing, new name, no Huffman coding.
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def h2_inputs():
    settings = frame(SETTINGS, 0, 0, struct.pack(">HI", 3, 100) + struct.pack(">HI", 4, 65535))
    ack = frame(SETTINGS, ACK, 0, b"")
    status200 = b"\x88"  # indexed :status 200
    head1 = frame(HEADERS, END_HEADERS, 1, status200 + hpack_literal(b"content-type", b"text/plain"))
    head3 = frame(HEADERS, END_HEADERS, 3, b"\x8d")  # :status 404
    body1 = frame(DATA, 0, 1, b"hello ") + frame(DATA, END_STREAM, 1, b"world")
    padded = frame(DATA, PADDED | END_STREAM, 3, b"\x04" + b"padded" + b"\0" * 4)
    # The first three bytes of each input are the target's own: how many requests, read sizes;
    # how many of the server's bytes arrive before the first request, and before the second.
    early, between, late = bytes([len(settings), 0]), b"\x00" + bytes([len(settings)]), b"\x00\x00"
    return {
        "one-stream": b"\x00" + late + settings + ack + head1 + body1,
        "two-streams": b"\x01" + between + settings + head1 + head3 + padded + body1 + ack,
        "continuation": b"\x00" + early + settings + frame(HEADERS, 0, 1, status200)
        + frame(CONTINUATION, END_HEADERS, 1, hpack_literal(b"x-a", b"b")) + body1,
        "interim": b"\x00" + late + settings + frame(HEADERS, END_HEADERS, 1, hpack_literal(b":status", b"103"))
        + head1 + body1,
        "trailers": b"\x00" + between + settings + head1 + frame(DATA, 0, 1, b"x" * 100)
        + frame(HEADERS, END_HEADERS | END_STREAM, 1, hpack_literal(b"x-trailer", b"t")),
        "reset": b"\x01" + early + settings + head1 + frame(RST, 0, 1, struct.pack(">I", 2)) + head3 + padded,
        "goaway": b"\x01" + late + settings + head1 + frame(GOAWAY, 0, 0, struct.pack(">II", 1, 0)) + body1,
        "ping-window": b"\x00" + between + settings + frame(PING, 0, 0, b"12345678")
        + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1000)) + head1 + body1,
        "head-end-stream": b"\x00" + early + settings + frame(HEADERS, END_HEADERS | END_STREAM, 1, b"\x89"),
        # Servers that never speak HTTP/2: an HTTP/1.1 answer, and a close.
        "http1-answer": b"\x01\x05\x00" + b"HTTP/1.1 400 Bad Request\r\n\r\n",
        "silent": b"\x01\x00\x00",
    }


SEEDS = {
    "codec_gzip_fuzz": lambda: {k: b"\x07\x20" + v for k, v in gzip_streams().items()},
    "codec_inflate_diff_fuzz": lambda: {k: b"\x35" + v for k, v in gzip_streams().items()},
    "http1_head_fuzz": h1_heads,
    "http1_chunked_fuzz": lambda: {k: b"\x03" + v for k, v in chunked_bodies().items()},
    "http1_response_fuzz": h1_responses,
    "url_parse_fuzz": urls,
    "proxy_bypass_fuzz": bypass_inputs,
    "proxy_socks5_fuzz": socks5_inputs,
    "proxy_connect_fuzz": connect_inputs,
    "h2_connection_fuzz": h2_inputs,
}


def main(targets):
    for target in targets or SEEDS:
        out = os.path.join(HERE, "corpus", target)
        os.makedirs(out, exist_ok=True)
        for name, data in SEEDS[target]().items():
            with open(os.path.join(out, "seed-" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main(sys.argv[1:])

#!/usr/bin/python3
"""The checks of the peers' own accounts: /usr/bin/python3 -m pytest bench/test_measure.py -q"""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from measure import wget2_faults  # noqa: E402

URLS = [f"https://127.0.0.1:4443/f/{i}" for i in range(3)]
SITE_HEAD = ("ID,ParentID,URL,Status,Link,Method,Size,SizeDecompressed,TransferTime,"
             "ResponseTime,Encoding,Verification\n")
TLS_HEAD = "Hostname,TLSVersion,FalseStart,TFO,Resumed,ALPN,HTTPVersion,Certificates,Duration\n"


def site(*rows):
    return SITE_HEAD + "".join(f"{i + 1},0,{url},{status},1,1,{size},{size},0,0,0,0\n"
                               for i, (url, status, size) in enumerate(rows))


def tls(*versions):
    return TLS_HEAD + "".join(f"127.0.0.1,5,0,1,0,{'h2' if v == '1' else ''},{v},1,2\n"
                              for v in versions)


GOOD = site(*[(u, 200, 1024) for u in URLS])


@pytest.mark.parametrize("site_csv, tls_csv, want, fault", [
    (GOOD, tls("0", "0"), "1.1", None),
    (GOOD, tls("1"), "2", None),
    # What wget2 wrote for the URLs a server's GOAWAY left out, with exit status 0.
    (site((URLS[0], 200, 1024), (URLS[1], 0, 0), (URLS[2], 0, 0)), tls("1"), "2",
     "2 not 200 with 1024 bytes, first: https://127.0.0.1:4443/f/1 status 0, 0 bytes"),
    (site((URLS[0], 200, 1024), (URLS[2], 200, 1024)), tls("0"), "1.1",
     "2 URLs fetched for 3, 1 missing, first: https://127.0.0.1:4443/f/1"),
    (site(*[(URLS[0], 200, 1024)] * 3), tls("0"), "1.1", "3 URLs fetched for 3, 2 missing"),
    (site((URLS[0], 404, 153), (URLS[1], 200, 1024), (URLS[2], 200, 1024)), tls("0"), "1.1",
     "1 not 200 with 1024 bytes, first: https://127.0.0.1:4443/f/0 status 404, 153 bytes"),
    (GOOD, tls("1", "0"), "2", "connections over HTTP/1.1, 2, not 2"),
    (GOOD, TLS_HEAD, "1.1", "no TLS connection in its statistics"),
    ("", "", "1.1", "0 URLs fetched for 3, 3 missing"),
])
def test_wget2_faults(site_csv, tls_csv, want, fault):
    faults = wget2_faults(site_csv, tls_csv, URLS, 1024, want)
    if fault is None:
        assert faults == []
    else:
        assert any(f.startswith(fault) for f in faults), faults

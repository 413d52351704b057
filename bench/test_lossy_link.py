#!/usr/bin/python3
"""The lossy link: /usr/bin/python3 -m pytest bench/test_lossy_link.py -q (root for all but the
first test: it makes network namespaces and TUN devices)."""

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import data  # noqa: E402
import lossy_link  # noqa: E402
from servers import LINK_NAME, LINK_SERVER, make_certificate  # noqa: E402


@pytest.fixture(scope="module")
def cache():
    with tempfile.TemporaryDirectory(prefix="fanfetch-link-test.") as d:
        yield Path(d)


@pytest.mark.parametrize("args", [["--loss", "101"], ["--loss", "1/x"], ["--delay-ms", "-1"],
                                  ["--jitter-ms", "5/"], ["--seed"], []])
def test_the_forwarder_refuses_a_shape_it_cannot_keep(cache, args):
    binary = lossy_link.forwarder_binary(cache)
    extra = [] if args == [] else ["--a", "/proc/self/ns/net", "--b", "/proc/self/ns/net"]
    p = subprocess.run([str(binary), *extra, *args], capture_output=True, text=True)
    assert p.returncode == 2 and p.stderr.startswith("usage: packet_link")


needs_root = pytest.mark.skipif(lossy_link.unavailable_reason() is not None,
                                reason=str(lossy_link.unavailable_reason()))


def _curl(link, ca, url, env=None):
    with link.client():
        return subprocess.run(["curl", "-sS", "--cacert", str(ca), "-o", "/dev/null", "-w",
                               "%{http_code} %{http_version} %{remote_ip}", url],
                              capture_output=True, text=True, timeout=60,
                              env={**os.environ, **(env or {})})


@needs_root
def test_a_lossy_link_carries_a_body_both_ways_and_counts_what_it_dropped(cache, tmp_path):
    d = data.Data(cache)
    d.make_small_files()
    # A body of many packets, so that 10% loss each way is sure to hit some.
    (d.big_root).mkdir(parents=True, exist_ok=True)
    (d.big_root / "one-mib.txt").write_bytes(os.urandom(1 << 20))
    ca, cert, key = make_certificate(tmp_path)
    shape = lossy_link.Shape(delay_ms=1, loss=10, seed=7)
    with lossy_link.LossyLink(tmp_path / "link", cache, cert, key, shape) as link:
        before = link.traffic()
        p = _curl(link, ca, link.url() + "/big/one-mib.txt")
        assert p.stdout == f"200 2 {LINK_SERVER}", p.stderr
        sent_again = link.traffic() - before
        closing = link.stop()
    # The losses were real: TCP on both sides had to send again what the link dropped.
    assert sent_again.connections == 1
    assert sent_again.server_retransmits > 0
    counts = {}
    for line in closing:
        m = re.match(r"packet_link: (a->b|b->a): (\d+) packets, (\d+) forwarded, (\d+) lost, "
                     r"(\d+) over the queue, (\d+) not written$", line)
        assert m, line
        counts[m[1]] = [int(x) for x in m.groups()[1:]]
    for packets, forwarded, lost, overflow, failed in counts.values():
        assert lost > 0 and overflow == 0 and failed == 0
        # What was neither lost nor passed on was still held when the link stopped.
        assert forwarded + lost <= packets
    assert counts["b->a"][0] > 700  # a mebibyte in 1,448-byte segments, and then some


@needs_root
def test_the_proxy_beside_nginx_tunnels_to_the_name_only_the_server_side_knows(cache, tmp_path):
    data.Data(cache).make_small_files()
    ca, cert, key = make_certificate(tmp_path)
    with lossy_link.LossyLink(tmp_path / "link", cache, cert, key, lossy_link.Shape(),
                              proxy=True) as link:
        proxy = {"https_proxy": f"http://{LINK_SERVER}:{link.ports['proxy_port']}"}
        url = link.url(host=LINK_NAME) + "/f/1"
        # The client's side has no such name; through the proxy it is reached.
        direct = _curl(link, ca, url)
        assert direct.returncode != 0 and "resolve" in direct.stderr
        tunneled = _curl(link, ca, url, proxy)
        assert tunneled.stdout == f"200 2 {LINK_SERVER}", tunneled.stderr

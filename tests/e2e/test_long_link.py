"""HTTP/2 over a link with a long round trip: a relay that delays every byte.

An HTTP/2 server may only have the receive window in flight per round trip, so a window sized
for loopback (1 MiB) caps a 200 ms link at 5 MB/s however fast it is. The client's windows
grow with the link's bandwidth-delay product; the body below must come at several times that.
(A long round trip keeps the floor far below what even a sanitizer build can carry.)
"""

from support.delay_relay import DelayRelay
from support.runner import assert_success, fetch

BODY = 32 << 20
ONE_WAY_MS = 100         # 200 ms round trip
FIXED_WINDOW_MBPS = 5    # 1 MiB per round trip
FLOOR_MBPS = 3 * FIXED_WINDOW_MBPS


def test_http2_body_over_a_long_link_comes_faster_than_a_fixed_window_allows(nginx, pki,
                                                                               tmp_path):
    pem = tmp_path / "server.pem"
    pki.cert("localhost", "127.0.0.1").private_key_and_cert_chain_pem.write_to_path(str(pem))
    srv = nginx(listen_extra="ssl http2",
                server_extra=f"ssl_certificate {pem}; ssl_certificate_key {pem};")
    srv.write("big.bin", bytes(range(256)) * (BODY // 256))
    srv.write("small.txt", b"x")
    srv.start()
    with DelayRelay(("127.0.0.1", srv.port), ONE_WAY_MS) as relay:
        big = f"https://127.0.0.1:{relay.port}/big.bin"
        small = f"https://127.0.0.1:{relay.port}/small.txt"
        res = fetch(big, small, env=pki.env, timeout=60)
    lines = {line.rsplit(" ", 1)[1]: line for line in res.results}
    # Both share one connection: the small one took the dial, the handshakes and a round
    # trip, which the big one spent too before its first byte.
    start = assert_success(lines[small], 1, small)
    secs = assert_success(lines[big], BODY, big)
    mbps = BODY / 1e6 / max(secs - start, 0.01)
    assert mbps >= FLOOR_MBPS, f"{mbps:.1f} MB/s over a 200 ms round trip ({secs:.2f} s)"
    log = srv.access_log().splitlines()
    assert len(log) == 2 and all('HTTP/2.0" 200' in entry for entry in log), log

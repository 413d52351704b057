"""Memory of handshakes left pending: fanfetch's resident size while N connections wait.

A loopback server accepts N connections and then leaves each one waiting at a chosen point:

  tcp           plain HTTP: reads the request head, never answers (http:// URLs)
  hello         TLS: reads the ClientHello, never answers
  server-hello  TLS: answers the ClientHello with a TLS 1.3 ServerHello (a fresh key share on
                the client's group, the client's session id echoed) and a ChangeCipherSpec,
                then nothing: the client holds its handshake keys and waits for the server's
                encrypted flight

Once all N are waiting (and a moment more, so that every task has parked), the script reads
VmRSS and VmHWM of fanfetch from /proc, then kills it and closes every connection (under --wrap,
a profiler, it closes the connections first and lets fanfetch exit by itself). Each count
is run --runs times; the table gives the medians and, per connection, the slope between the
smallest and the largest count. The handshake time limit (10 s) bounds every run.

  /usr/bin/python3 bench/pending_tls.py --mode hello --counts 100,5000
  OPENSSL_CONF=/dev/null /usr/bin/python3 bench/pending_tls.py --mode server-hello

Only 127.0.0.1 is used; the server and fanfetch end with the script.
"""

import argparse
import asyncio
import os
import resource
import secrets
import signal
import statistics
import struct
import subprocess
import sys
import time
from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519

ROOT = Path(__file__).resolve().parent.parent

# TLS 1.3 named groups this server can answer with a key share of its own.
GROUPS = {
    0x0017: lambda: ec.generate_private_key(ec.SECP256R1()),
    0x0018: lambda: ec.generate_private_key(ec.SECP384R1()),
    0x0019: lambda: ec.generate_private_key(ec.SECP521R1()),
    0x001D: x25519.X25519PrivateKey.generate,
}


def public_bytes(key):
    pub = key.public_key()
    if isinstance(pub, x25519.X25519PublicKey):
        return pub.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return pub.public_bytes(serialization.Encoding.X962,
                            serialization.PublicFormat.UncompressedPoint)


def parse_client_hello(body):
    """The session id and the (group, key) pairs of the key_share extension."""
    p = 4 + 2 + 32  # handshake header, legacy_version, random
    sid_len = body[p]
    session_id = body[p + 1:p + 1 + sid_len]
    p += 1 + sid_len
    (suites_len,) = struct.unpack_from("!H", body, p)
    p += 2 + suites_len
    p += 1 + body[p]  # compression methods
    (ext_total,) = struct.unpack_from("!H", body, p)
    p += 2
    end = p + ext_total
    shares = []
    while p + 4 <= end:
        ext_type, ext_len = struct.unpack_from("!HH", body, p)
        data = body[p + 4:p + 4 + ext_len]
        p += 4 + ext_len
        if ext_type == 51:  # key_share
            q = 2
            while q + 4 <= len(data):
                group, klen = struct.unpack_from("!HH", data, q)
                shares.append((group, data[q + 4:q + 4 + klen]))
                q += 4 + klen
    return session_id, shares


# One key per group for the whole run: the client only needs a valid point to go on.
_server_keys = {}


def server_hello(session_id, shares):
    group = next((g for g, _ in shares if g in GROUPS), None)
    if group is None:
        raise ValueError(f"no key share this server can answer: {[hex(g) for g, _ in shares]}")
    if group not in _server_keys:
        _server_keys[group] = public_bytes(GROUPS[group]())
    key = _server_keys[group]
    key_share = struct.pack("!HH", group, len(key)) + key
    exts = (struct.pack("!HHH", 43, 2, 0x0304) +            # supported_versions: TLS 1.3
            struct.pack("!HH", 51, len(key_share)) + key_share)
    body = (b"\x03\x03" + secrets.token_bytes(32) + bytes([len(session_id)]) + session_id +
            b"\x13\x01\x00" +                                # TLS_AES_128_GCM_SHA256, null
            struct.pack("!H", len(exts)) + exts)
    msg = b"\x02" + len(body).to_bytes(3, "big") + body
    record = b"\x16\x03\x03" + struct.pack("!H", len(msg)) + msg
    return record + b"\x14\x03\x03\x00\x01\x01"  # and a ChangeCipherSpec, as servers send


class Server:
    def __init__(self, mode):
        self.mode = mode
        self.waiting = 0
        self.failures = []
        self.writers = []

    async def handle(self, reader, writer):
        self.writers.append(writer)
        try:
            if self.mode == "tcp":
                await reader.readuntil(b"\r\n\r\n")
            else:
                head = await reader.readexactly(5)
                if head[0] != 22:
                    raise ValueError(f"not a handshake record: {head!r}")
                body = await reader.readexactly(struct.unpack("!H", head[3:5])[0])
                if self.mode == "server-hello":
                    writer.write(server_hello(*parse_client_hello(body)))
                    await writer.drain()
            self.waiting += 1
            await reader.read()  # until fanfetch goes
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        except Exception as e:  # a fault of this script: say it, do not hang
            self.failures.append(repr(e))

    def close_all(self):
        for w in self.writers:
            w.transport.abort()


def program_pid(proc, fanfetch):
    """fanfetch's own process: proc itself, or under a wrapper the descendant that runs it."""
    target = os.path.realpath(fanfetch)
    todo = [proc.pid]
    while todo:
        pid = todo.pop()
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == target:
                return pid
            children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
        except OSError:
            continue
        todo += [int(c) for c in children]
    raise RuntimeError(f"no process runs {fanfetch} under {proc.args[0]}")


def memory_kib(pid):
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            fields[key] = int(value.split()[0])
    return fields


async def one_run(fanfetch, mode, count, settle, wrap):
    server = Server(mode)
    # A port per URL: the requests for one https origin whose protocol is not yet known wait
    # for its first handshake (it may bring HTTP/2), so only distinct origins dial at once.
    listeners = [await asyncio.start_server(server.handle, "127.0.0.1", 0, backlog=16)
                 for _ in range(count)]
    scheme = "http" if mode == "tcp" else "https"
    urls = [f"{scheme}://127.0.0.1:{l.sockets[0].getsockname()[1]}/" for l in listeners]
    proc = subprocess.Popen([*wrap, fanfetch, *urls], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    started = time.monotonic()
    try:
        # Short of the 10 s handshake limit, which would end the handshakes.
        while server.waiting < count and time.monotonic() - started < 8:
            if server.failures:
                raise RuntimeError(server.failures[0])
            if proc.poll() is not None:
                raise RuntimeError(f"fanfetch ended early with {proc.returncode}")
            await asyncio.sleep(0.02)
        all_in = time.monotonic() - started
        if server.waiting < count:
            raise RuntimeError(f"only {server.waiting} of {count} connections waiting after 8 s")
        await asyncio.sleep(settle)
        pid = program_pid(proc, fanfetch)
        mem = memory_kib(pid)
    finally:
        if wrap:
            # A profiler writes its record when its program exits: ended by the server, every
            # fetch fails at once and fanfetch exits as usual.
            server.close_all()
            while proc.poll() is None:
                await asyncio.sleep(0.1)
        else:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        server.close_all()
        for listener in listeners:
            listener.close()
        for listener in listeners:
            await listener.wait_closed()
    return mem["VmRSS"], mem["VmHWM"], all_in


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--mode", choices=("tcp", "hello", "server-hello"), default="hello")
    ap.add_argument("--counts", default="100,5000", help="comma-separated URL counts")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--settle", type=float, default=0.5, help="seconds to wait once all are in")
    ap.add_argument("--wrap", default="", help="a command to run fanfetch under, such as "
                    "'heaptrack -o /tmp/ht' (its figures then include the profiler's own)")
    ap.add_argument("--fanfetch", default=os.environ.get(
        "FANFETCH", str(ROOT / "build/default/fanfetch")))
    args = ap.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    wrap = args.wrap.split()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < 2 * max(counts) + 100:  # a listener and a connection per URL
        sys.exit(f"open-files limit {hard} is too low for {max(counts)} connections")

    conf = os.environ.get("OPENSSL_CONF", "system settings")
    print(f"mode {args.mode}, OPENSSL_CONF: {conf}, {args.fanfetch}")
    print(f"{'URLs':>6} {'RSS MiB':>9} {'peak MiB':>9} {'all in, s':>10}")
    medians = {}
    for count in counts:
        rows = [asyncio.run(one_run(args.fanfetch, args.mode, count, args.settle, wrap))
                for _ in range(args.runs)]
        rss = statistics.median(r[0] for r in rows)
        hwm = statistics.median(r[1] for r in rows)
        secs = statistics.median(r[2] for r in rows)
        medians[count] = (rss, hwm)
        print(f"{count:>6} {rss / 1024:>9.1f} {hwm / 1024:>9.1f} {secs:>10.2f}", flush=True)
    lo, hi = min(counts), max(counts)
    if hi > lo:
        per = [(medians[hi][i] - medians[lo][i]) / (hi - lo) for i in (0, 1)]
        print(f"per connection, {lo} to {hi}: RSS {per[0]:.1f} KiB, peak {per[1]:.1f} KiB")


if __name__ == "__main__":
    main()

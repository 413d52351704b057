#!/usr/bin/python3
"""A link that delays, jitters and drops packets, between a client and the bench's nginx, each
in a private network namespace of its own (root).

    bench/lossy_link.py [--delay-ms D] [--jitter-ms J] [--loss PERCENT] [--seed N] [--proxy]
                        [--congestion NAME] [-- CMD ARG...]

runs CMD (an interactive shell when none is given) in the client's namespace, with these in
its environment:

    LINK_H2      https://127.0.1.1:PORT, nginx's HTTP/2 listener (/f/0 ... /f/9999, 1 KiB each;
                 /big/one-mib.txt, /big/long.txt when the cache has them)
    LINK_HTTPS   the same over HTTPS without http2 (ALPN picks HTTP/1.1)
    LINK_HTTP    plain HTTP/1.1
    LINK_H2_NAME https://server.test:PORT, the HTTP/2 listener by a name that only the server's
                 side resolves (for the proxy)
    LINK_PROXY   http://127.0.1.1:PORT, tinyproxy beside nginx (with --proxy)
    LINK_CA      the CA of the run's certificate (also SSL_CERT_FILE, for fanfetch)

and says afterwards what crossed the link: the TCP connections the client opened, the segments
each side sent again, and the forwarder's counts. -D and -J are one way, in milliseconds: the
round trip is 2 D plus up to 2 J; each packet is held for D plus a uniformly random extra in
[0, J] and so may overtake others. --loss drops that percent of the packets, each direction.
"X/Y" sets client->server to X and server->client to Y. --seed makes the losses and delays
repeatable (the forwarder says the seed it used). --congestion sets TCP's congestion control
in both namespaces (e.g. cubic; the default is the kernel's, bbr on the bench machine); so does
LINK_CONGESTION in the environment of bench/run.sh for the link's scenarios.

    bench/lossy_link.py --delay-ms 25 --loss 1 -- sh -c \\
      'fanfetch $(for i in $(seq 0 199); do echo $LINK_H2/f/$i; done) | tail -1'

The layout (bench/README.md, "A link that drops packets"): the client's namespace is made by
this process (one thread enters it to start the client's processes; nothing else of this
process moves), the server's by `unshare -m -n` around bench/link_server.py, which starts nginx
(and tinyproxy) there; bench/link/packet_link.c, compiled into the bench cache when missing
or changed, holds a TUN device in each and forwards between them. Everything ends with the
link: the forwarder and the server's side die with this process, and the namespaces with them.
"""

import argparse
import contextlib
import ctypes
import hashlib
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from console import Failed, log  # noqa: E402
import data  # noqa: E402
import limits  # noqa: E402
import link_server  # noqa: E402
from servers import LINK_CLIENT, LINK_NAME, LINK_SERVER, make_certificate  # noqa: E402

PYTHON = "/usr/bin/python3"
SOURCE = HERE / "link" / "packet_link.c"
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


@dataclass(frozen=True)
class Shape:
    """What the link does to each packet, each way: `delay_ms` one way, plus a uniformly random
    extra of up to `jitter_ms`, and `loss` percent dropped. Each may be "X/Y" (client->server,
    server->client) for a link that differs by direction."""
    delay_ms: float | str = 0
    jitter_ms: float | str = 0
    loss: float | str = 0
    seed: int | None = None

    def forwarder_args(self):
        args = ["--delay-ms", str(self.delay_ms), "--jitter-ms", str(self.jitter_ms),
                "--loss", str(self.loss)]
        return args + (["--seed", str(self.seed)] if self.seed is not None else [])


def unavailable_reason():
    """Why the link cannot run here, or None when it can."""
    if os.geteuid() != 0:
        return "the lossy link needs root (network namespaces, TUN devices)"
    for tool in ("unshare", "nsenter", "ip", "sysctl", "mount", "cc"):
        if not shutil.which(tool):
            return f"the lossy link needs {tool}"
    if not Path("/dev/net/tun").exists():
        return "the lossy link needs /dev/net/tun"
    return None


def forwarder_binary(cache):
    """The forwarder, compiled into `cache` under a name that carries its source's hash: a
    changed source is compiled afresh, an unchanged one once."""
    digest = hashlib.sha256(SOURCE.read_bytes()).hexdigest()[:12]
    binary = Path(cache) / f"packet_link-{digest}"
    if not binary.exists():
        log(f"compiling {SOURCE.name} into {binary}")
        partial = binary.with_suffix(".partial")
        p = subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", str(partial), str(SOURCE)],
                           stderr=subprocess.PIPE, text=True)
        if p.returncode != 0:
            raise Failed(f"compiling {SOURCE} failed:\n{p.stderr}")
        partial.rename(binary)
    return binary


def _check(result, what):
    if result != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def _die_with_parent():
    PR_SET_PDEATHSIG = 1
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def tcp_counters(snmp_path):
    """The Tcp line of a namespace's /proc/.../net/snmp, as a dict."""
    lines = [l.split() for l in Path(snmp_path).read_text().splitlines() if l.startswith("Tcp:")]
    return {k: int(v) for k, v in zip(lines[0][1:], lines[1][1:])}


@dataclass
class Traffic:
    """What crossed the link between two readings: connections the client opened, segments
    the client and the server sent again."""
    connections: int
    client_retransmits: int
    server_retransmits: int

    def __sub__(self, other):
        return Traffic(self.connections - other.connections,
                       self.client_retransmits - other.client_retransmits,
                       self.server_retransmits - other.server_retransmits)

    def __str__(self):
        return (f"{self.connections} connections opened by the client, segments sent again: "
                f"{self.client_retransmits} by the client, {self.server_retransmits} by the "
                "server")


class LossyLink:
    """The two namespaces, the forwarder between them, and nginx (and with `proxy`, tinyproxy)
    on the server's side; a context manager. `client()` puts the calling thread into the
    client's namespace, so that what it starts runs there; `ports` has the servers' ports."""

    def __init__(self, work, cache, cert, key, shape, proxy=False, open_files=None,
                 congestion=None):
        self.work = Path(work)
        self.cache = Path(cache)
        self.cert, self.key = cert, key
        self.shape = shape
        self.proxy = proxy
        self.congestion = congestion or os.environ.get("LINK_CONGESTION") or None
        self._allowed_before = None
        self.open_files = open_files or limits.open_files_hard()
        self.ports = {}
        self._server = self._forwarder = None
        self._host_ns = self._client_ns = None
        self._inside = threading.local()
        self.forwarder_log = self.work / "packet_link.log"

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def url(self, kind="h2_port", host=LINK_SERVER):
        return f"https://{host}:{self.ports[kind]}"

    def _start(self):
        why = unavailable_reason()
        if why:
            raise Failed(why)
        binary = forwarder_binary(self.cache)
        self.work.mkdir(parents=True, exist_ok=True)
        cfg = self.work / "link-server.json"
        cfg.write_text(json.dumps({"work": str(self.work / "server"), "cache": str(self.cache),
                                   "cert": str(self.cert), "key": str(self.key),
                                   "open_files": self.open_files, "proxy": self.proxy}))
        # --kill-child=SIGTERM: should this process die, the server's side still stops nginx.
        self._server = subprocess.Popen(
            ["unshare", "-m", "-n", "--propagation", "private", "--fork",
             "--kill-child=SIGTERM", PYTHON, str(HERE / "link_server.py"), str(cfg)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            preexec_fn=_die_with_parent)
        server_pid = self._read_server()["pid"]
        self._server_snmp = f"/proc/{server_pid}/net/snmp"

        self._host_ns = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        _check(_libc.unshare(CLONE_NEWNET), "unshare")
        try:
            self._client_ns = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        finally:
            _check(_libc.setns(self._host_ns, CLONE_NEWNET), "setns")

        with open(self.forwarder_log, "wb") as err:
            self._forwarder = subprocess.Popen(
                [str(binary), "--a", f"/proc/self/fd/{self._client_ns}",
                 "--b", f"/proc/{server_pid}/ns/net", "--name", link_server.DEVICE,
                 *self.shape.forwarder_args()],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                pass_fds=(self._client_ns,), preexec_fn=_die_with_parent)
        if self._forwarder.stdout.readline() != b"ready\n":
            raise Failed(f"the packet forwarder did not start: {self.forwarder_log.read_text()}")
        if self.congestion:
            self._allow(self.congestion)
        with self.client():
            link_server.narrow_loopback()
            link_server.address_device(LINK_CLIENT, LINK_SERVER)
            if self.congestion:
                link_server.sysctl(f"net.ipv4.tcp_congestion_control={self.congestion}")
        if self.congestion:
            # nginx's sockets take it when they are made, after "go" below.
            subprocess.run(["nsenter", f"--net=/proc/{server_pid}/ns/net", "sysctl", "-q", "-w",
                            f"net.ipv4.tcp_congestion_control={self.congestion}"], check=True)
        self._server.stdin.write("go\n")
        self._server.stdin.flush()
        self.ports = self._read_server()
        log(f"lossy link up: {LINK_CLIENT} (client) <-> {LINK_SERVER} (server, nginx "
            f"{self.ports['h2_port']} HTTP/2, {self.ports['tls_port']} HTTP/1.1"
            + (f", tinyproxy {self.ports['proxy_port']}" if self.proxy else "") + "); "
            + (f"TCP congestion control {self.congestion}; " if self.congestion else "")
            + self.forwarder_log.read_text().splitlines()[0].removeprefix("packet_link: "))

    def _allow(self, name):
        """A namespace other than the first may only pick an algorithm the system allows, a
        list of the whole system's: `name` joins it while the link lasts."""
        allowed_file = Path("/proc/sys/net/ipv4/tcp_allowed_congestion_control")
        allowed = allowed_file.read_text().split()
        if name in allowed:
            return
        available = Path("/proc/sys/net/ipv4/tcp_available_congestion_control").read_text()
        if name not in available.split():
            raise Failed(f"TCP congestion control {name} is not available (only {available})")
        self._allowed_before = " ".join(allowed)
        allowed_file.write_text(" ".join(allowed + [name]))

    def _read_server(self):
        line = self._server.stdout.readline()
        reply = json.loads(line) if line.startswith("{") else {"error": line or "it ended"}
        if "error" in reply:
            raise Failed(f"the link's server side failed: {reply['error']}")
        return reply

    @contextlib.contextmanager
    def client(self):
        """The calling thread in the client's namespace (and back afterwards)."""
        if getattr(self._inside, "yes", False):
            yield
            return
        _check(_libc.setns(self._client_ns, CLONE_NEWNET), "setns")
        self._inside.yes = True
        try:
            yield
        finally:
            self._inside.yes = False
            _check(_libc.setns(self._host_ns, CLONE_NEWNET), "setns")

    def traffic(self):
        """The counters behind Traffic, now."""
        with self.client():
            client = tcp_counters("/proc/thread-self/net/snmp")
        server = tcp_counters(self._server_snmp)
        return Traffic(client["ActiveOpens"], client["RetransSegs"], server["RetransSegs"])

    def stop(self):
        """Stops the server's side and the forwarder; returns the forwarder's closing lines."""
        if self._server is not None:
            with contextlib.suppress(OSError):
                self._server.stdin.close()
            try:
                self._server.wait(15)
            except subprocess.TimeoutExpired:
                self._server.kill()
                self._server.wait()
            self._server = None
        if self._forwarder is not None:
            self._forwarder.terminate()
            try:
                self._forwarder.wait(5)
            except subprocess.TimeoutExpired:
                self._forwarder.kill()
                self._forwarder.wait()
            self._forwarder.stdout.close()
            self._forwarder = None
        if self._allowed_before is not None:
            Path("/proc/sys/net/ipv4/tcp_allowed_congestion_control").write_text(
                self._allowed_before)
            self._allowed_before = None
        for fd in (self._client_ns, self._host_ns):
            if fd is not None:
                os.close(fd)
        self._client_ns = self._host_ns = None
        if self.forwarder_log.exists():
            return self.forwarder_log.read_text().splitlines()[1:]
        return []


def _parse(argv):
    ap = argparse.ArgumentParser(
        prog="bench/lossy_link.py", formatter_class=argparse.RawDescriptionHelpFormatter,
        description=__doc__.split("\n\n")[0], epilog="See the top of bench/lossy_link.py.")
    ap.add_argument("--delay-ms", default="0", help="one-way delay (X or X/Y), default 0")
    ap.add_argument("--jitter-ms", default="0", help="one-way random extra, default 0")
    ap.add_argument("--loss", default="0", help="percent of packets dropped, default 0")
    ap.add_argument("--seed", type=int, help="the forwarder's random seed")
    ap.add_argument("--proxy", action="store_true", help="tinyproxy beside nginx")
    ap.add_argument("--congestion", help="TCP congestion control in both namespaces")
    ap.add_argument("cmd", nargs=argparse.REMAINDER, help="-- CMD ARG... (default: a shell)")
    args = ap.parse_args(argv)
    if args.cmd and args.cmd[0] == "--":
        args.cmd = args.cmd[1:]
    return args


def _stop(signum, _frame):
    raise KeyboardInterrupt


def main(argv):
    args = _parse(argv)
    signal.signal(signal.SIGTERM, _stop)
    cache = Path(os.environ.get("BENCH_CACHE") or Path(
        os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "fanfetch-bench")
    cache.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="fanfetch-link."))
    try:
        data.Data(cache).make_small_files()
        ca, cert, key = make_certificate(work)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        shape = Shape(args.delay_ms, args.jitter_ms, args.loss, args.seed)
        with LossyLink(work, cache, cert, key, shape, proxy=args.proxy,
                       congestion=args.congestion) as link:
            env = {**os.environ, "LINK_CA": str(ca), "SSL_CERT_FILE": str(ca),
                   "LINK_H2": link.url("h2_port"), "LINK_HTTPS": link.url("tls_port"),
                   "LINK_HTTP": f"http://{LINK_SERVER}:{link.ports['port']}",
                   "LINK_H2_NAME": link.url("h2_port", LINK_NAME)}
            if args.proxy:
                env["LINK_PROXY"] = f"http://{LINK_SERVER}:{link.ports['proxy_port']}"
            cmd = args.cmd or [os.environ.get("SHELL", "/bin/bash")]
            before = link.traffic()
            with link.client():
                rc = subprocess.run(cmd, env=env).returncode
            log(str(link.traffic() - before))
            for line in link.stop():
                log(line.removeprefix("packet_link: "))
        return rc
    except Failed as e:
        print(f"lossy_link: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""A private network for one run: its own network and mount namespaces, with the shapes of a
real network on loopback addresses.

The test side calls `run(rig, cmd)`. That starts this file under `unshare -m -n` (as root);
inside, it:

* brings up `lo`, adds the extra addresses and the routes the rig names (for example
  `unreachable 10.9.0.0/16`, or no route at all: ENETUNREACH);
* bind-mounts a private /etc/hosts, /etc/resolv.conf (the nameserver is the scripted DNS
  server on 127.0.0.53, with the rig's `timeout:` and `attempts:`), /etc/nsswitch.conf
  (files, then dns) and /etc/gai.conf (address order: IPv6 first unless the rig says IPv4);
* starts the servers: the DNS server (support/dns_server.py), small HTTP servers and
  "silent" listeners whose accept queue is full, so that connection attempts to them are
  dropped rather than refused (the client sees no answer at all, as from a host that is
  gone);
* runs the command with this process's standard output and error, then stops the servers
  and writes a report (the command's wall time, the DNS questions asked) as JSON.

Everything the run made goes away with it: the namespaces end with their last process, the
bind mounts with the mount namespace, and the servers are threads of this process.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"
DNS_ADDRESS = "127.0.0.53"


# ---------------------------------------------------------------------------------------------
# Test side

def unavailable_reason():
    """Why the rig cannot run here, or None when it can."""
    if os.geteuid() != 0:
        return "the namespace rig needs root (unshare -m -n)"
    if not shutil.which("unshare") or not shutil.which("ip"):
        return "the namespace rig needs unshare and ip (util-linux, iproute2)"
    if not Path("/etc/gai.conf").exists():
        return "the namespace rig bind-mounts over /etc/gai.conf, which does not exist"
    return None


class Rig:
    """What the private network holds. All fields are optional:

    hosts      lines of /etc/hosts, e.g. ["::1 dual.test", "127.0.0.1 dual.test"]
    ipv4_first address order of getaddrinfo: IPv4 before IPv6 (default: IPv6 first)
    addresses  extra addresses on lo, e.g. ["127.0.0.2/32"]
    narrow_loopback  lo holds 127.0.0.1/32 instead of 127.0.0.1/8 (plus `addresses`), so that
               other 127.x.y.z addresses have no route: connecting to them fails at once with
               ENETUNREACH, as ::2 does (lo holds ::1/128 only)
    routes     `ip route add` arguments, e.g. ["unreachable 10.9.0.0/16"] ("-6 ..." for IPv6)
    dns        the DNS server's names (see dns_server.py)
    resolver   (timeout, attempts) for resolv.conf
    http       HTTP servers: [(host, port, body)], each answering every request with body
    silent     listeners that never complete a handshake: [(host, port)]
    """

    def __init__(self, **kw):
        self.hosts = kw.pop("hosts", [])
        self.ipv4_first = kw.pop("ipv4_first", False)
        self.addresses = kw.pop("addresses", [])
        self.narrow_loopback = kw.pop("narrow_loopback", False)
        self.routes = kw.pop("routes", [])
        self.dns = kw.pop("dns", {})
        self.resolver = kw.pop("resolver", (2, 1))
        self.http = kw.pop("http", [])
        self.silent = kw.pop("silent", [])
        if kw:
            raise TypeError(f"unknown rig settings: {sorted(kw)}")


class Outcome:
    def __init__(self, proc, report):
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.returncode = proc.returncode
        self.wall = report.get("wall")
        self.dns_queries = [tuple(q) for q in report.get("dns_queries", [])]
        self.setup_error = report.get("setup_error")


def run(rig, cmd, workdir, timeout=120, capture=True, env=None):
    """Runs cmd inside a fresh private network described by rig, with environment env (this
    process's when None); returns an Outcome."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    cfg = dict(vars(rig))
    cfg["dir"] = str(workdir)
    cfg["report"] = str(workdir / "report.json")
    cfg_path = workdir / "rig.json"
    cfg_path.write_text(json.dumps(cfg))
    # --kill-child: when the test gives up on a run (timeout), the helper dies with unshare,
    # and the helper's command dies with the helper (PR_SET_PDEATHSIG, below).
    argv = ["unshare", "-m", "-n", "--propagation", "private", "--fork", "--kill-child", PYTHON, str(Path(__file__)),
            str(cfg_path), "--", *[os.fsdecode(a) for a in cmd]]
    out = subprocess.PIPE if capture else None
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                          timeout=timeout, env=env)
    report_path = Path(cfg["report"])
    report = json.loads(report_path.read_text()) if report_path.exists() else {}
    outcome = Outcome(proc, report)
    if outcome.setup_error or not report:
        raise RuntimeError(f"namespace rig failed: {outcome.setup_error or 'no report'}; "
                           f"stderr={proc.stderr!r}")
    return outcome


# ---------------------------------------------------------------------------------------------
# Inside the namespaces

def _ip(*args):
    subprocess.run(["ip", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def _private_file(path, text, workdir):
    copy = Path(workdir) / ("etc-" + Path(path).name)
    copy.write_text(text)
    subprocess.run(["mount", "--bind", str(copy), path], check=True)


def _setup(cfg):
    _ip("link", "set", "lo", "up")
    if cfg["narrow_loopback"]:
        _ip("-4", "addr", "del", "127.0.0.1/8", "dev", "lo")
        _ip("-4", "addr", "add", "127.0.0.1/32", "dev", "lo")
        _ip("-4", "addr", "add", DNS_ADDRESS + "/32", "dev", "lo")
    for addr in cfg["addresses"]:
        _ip("-6" if ":" in addr else "-4", "addr", "add", addr, "dev", "lo")
    for route in cfg["routes"]:
        words = route.split()
        family = ["-6"] if words[0] == "-6" else []
        _ip(*family, "route", "add", *(words[1:] if family else words))
    workdir = cfg["dir"]
    _private_file("/etc/hosts", "".join(line + "\n" for line in cfg["hosts"]), workdir)
    timeout, attempts = cfg["resolver"]
    _private_file("/etc/resolv.conf",
                  f"nameserver {DNS_ADDRESS}\noptions timeout:{timeout} attempts:{attempts}\n",
                  workdir)
    _private_file("/etc/nsswitch.conf", "hosts: files dns\n", workdir)
    # glibc's default order puts ::1 before 127.0.0.1 (precedence 50 against 35); raising the
    # IPv4-mapped prefix above it turns the order around.
    gai = "precedence ::ffff:0:0/96 100\n" if cfg["ipv4_first"] else ""
    _private_file("/etc/gai.conf", gai, workdir)


class HttpServer:
    """Answers every request on host:port with 200 and body, one thread per connection."""

    def __init__(self, host, port, body):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(4096)
        self.reply = (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
                      + body.encode())
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._thread.join()
        self.sock.close()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self._stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        # Keep-alive: one reply per request head, until the client closes.
        buf = b""
        conn.settimeout(30)
        with conn:
            try:
                while not self._stopping.is_set():
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                    while b"\r\n\r\n" in buf:
                        _, buf = buf.split(b"\r\n\r\n", 1)
                        conn.sendall(self.reply)
            except OSError:
                return


class SilentListener:
    """A listener whose accept queue is full: SYNs to it are dropped, never answered."""

    def __init__(self, host, port):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind((host, port))
        self.sock.listen(0)
        # A backlog of 0 holds one connection; this one fills it and is never accepted.
        self.filler = socket.create_connection((host, port), timeout=5)

    def start(self):
        return self

    def stop(self):
        self.filler.close()
        self.sock.close()


def _die_with_parent():
    import ctypes
    import signal
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _inside(cfg_path, cmd):
    from dns_server import DnsServer  # this file's folder is sys.path[0] here

    cfg = json.loads(Path(cfg_path).read_text())
    report = {}
    servers = []
    rc = 1
    try:
        try:
            _setup(cfg)
            servers.append(DnsServer(cfg["dns"], host=DNS_ADDRESS, port=53).start())
            for host, port, body in cfg["http"]:
                servers.append(HttpServer(host, port, body).start())
            for host, port in cfg["silent"]:
                servers.append(SilentListener(host, port).start())
        except Exception as e:  # reported to the test side, which fails loudly
            report["setup_error"] = f"{type(e).__name__}: {e}"
            return 1
        start = time.monotonic()
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        report["wall"] = time.monotonic() - start
        rc = proc.returncode
        report["dns_queries"] = list(servers[0].queries)
    finally:
        for srv in reversed(servers):
            srv.stop()
        Path(cfg["report"]).write_text(json.dumps(report))
    return rc


if __name__ == "__main__":
    sep = sys.argv.index("--")
    sys.exit(_inside(sys.argv[1], sys.argv[sep + 1:]))

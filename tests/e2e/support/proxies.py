"""Proxies on loopback for the proxy tests.

Real peers, each with its own configuration in a temporary directory:

* `Tinyproxy`: an HTTP proxy (absolute-form requests, optional Basic authentication);
* `Microsocks`: a SOCKS5 proxy (optional username/password);
* `Dante`: dante's SOCKS5 server, danted, without authentication (its username method
  checks system accounts, which a test should not create).

All resolve target names themselves, so a test names the origin in a way that reaches
loopback at the proxy but that the client does not treat as loopback: "127.1" (not an
IP literal to the client, an address to the resolver) or "LOCALHOST" (not the exact name
"localhost" that always goes direct).

Scripted SOCKS5 for exact bytes: `socks5_steps(...)` gives raw_server steps that play the
proxy's side of the handshake, record what the client sent, and then let further steps
play the origin on the same connection.
"""

import os
import signal
import socket
import subprocess
import textwrap
import time
from pathlib import Path

from .ports import free_port, wait_for_port

TINYPROXY = "/usr/bin/tinyproxy"
MICROSOCKS = "/usr/bin/microsocks"
DANTED = "/usr/sbin/danted"


def available(path):
    return Path(path).exists()


class _Process:
    """A server process on 127.0.0.1:`port`, started on a free port, stopped at teardown."""

    def __init__(self, workdir, name):
        self.dir = Path(workdir) / name
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = None
        self.proc = None
        self.name = name

    def _argv(self):
        raise NotImplementedError

    def start(self, attempts=3):
        last = ""
        for _ in range(attempts):
            self.port = free_port()
            self._prepare()
            out = open(self.dir / "stdout.log", "wb")
            # A session of its own: a server that forks workers (danted) is stopped with all
            # of them by its process group, whose id is the pid started here.
            self.proc = subprocess.Popen(self._argv(), stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True)
            out.close()
            if wait_for_port(self.port, alive=lambda: self.proc.poll() is None):
                return self
            self.stop()
            last = (self.dir / "stdout.log").read_text(errors="replace")
        raise RuntimeError(f"{self.name} did not start:\n{last}")

    def _prepare(self):
        pass

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        if self.proc is not None:
            # Workers that outlived their parent: they are in its process group still.
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc = None

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"


class Tinyproxy(_Process):
    """tinyproxy in the foreground, listening on and allowing 127.0.0.1 only, with no
    upstream; `basic_auth=(user, password)` makes it demand Proxy-Authorization."""

    def __init__(self, workdir, basic_auth=None):
        super().__init__(workdir, "tinyproxy")
        self.basic_auth = basic_auth
        self.log_path = self.dir / "tinyproxy.log"

    def _prepare(self):
        auth = f"BasicAuth {self.basic_auth[0]} {self.basic_auth[1]}\n" if self.basic_auth else ""
        (self.dir / "tinyproxy.conf").write_text(textwrap.dedent(f"""\
            Port {self.port}
            Listen 127.0.0.1
            Allow 127.0.0.1
            Timeout 30
            MaxClients 64
            LogFile "{self.log_path}"
            LogLevel Info
            """) + auth)

    def _argv(self):
        return [TINYPROXY, "-d", "-c", str(self.dir / "tinyproxy.conf")]

    def log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def wait_for_log(self, text, timeout=5):
        """The log is written as requests are handled; waits until `text` shows up."""
        deadline = time.monotonic() + timeout
        while text not in self.log() and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.log()


class Microsocks(_Process):
    """microsocks on 127.0.0.1; `auth=(user, password)` makes it demand RFC 1929 login."""

    def __init__(self, workdir, auth=None):
        super().__init__(workdir, "microsocks")
        self.auth = auth

    def _argv(self):
        argv = [MICROSOCKS, "-i", "127.0.0.1", "-p", str(self.port)]
        if self.auth:
            argv += ["-u", self.auth[0], "-P", self.auth[1]]
        return argv


class Dante(_Process):
    """danted on 127.0.0.1, connecting out from 127.0.0.1, for clients on loopback only, with
    no authentication. It forks workers; stop() ends them with it."""

    def __init__(self, workdir):
        super().__init__(workdir, "danted")

    def _prepare(self):
        # As root it must be told which users to run as; otherwise it stays the user it is.
        # Server settings come before the rules.
        users = "user.privileged: root\nuser.unprivileged: nobody\n" if os.geteuid() == 0 else ""
        (self.dir / "danted.conf").write_text(users + textwrap.dedent(f"""\
            logoutput: stderr
            internal: 127.0.0.1 port = {self.port}
            external: 127.0.0.1
            clientmethod: none
            socksmethod: none
            client pass {{
                from: 127.0.0.0/8 to: 0.0.0.0/0
            }}
            socks pass {{
                from: 127.0.0.0/8 to: 127.0.0.0/8
                command: connect
            }}
            """))

    def _argv(self):
        return [DANTED, "-f", str(self.dir / "danted.conf"), "-p", str(self.dir / "danted.pid")]


# Scripted SOCKS5 ---------------------------------------------------------------
def _recv_exact(conn, n, timeout=10):
    deadline = time.monotonic() + timeout
    data = b""
    while len(data) < n:
        if time.monotonic() > deadline:
            raise TimeoutError(f"socks5 script: wanted {n} bytes, got {data!r}")
        conn.sock.settimeout(0.5)
        try:
            chunk = conn.sock.recv(n - len(data))
        except socket.timeout:
            continue
        if not chunk:
            raise ConnectionError(f"socks5 script: peer closed after {data!r}")
        data += chunk
    return data


def socks5_steps(record, *, method=0x00, auth_status=0x00, reply=0x00):
    """Steps playing a SOCKS5 proxy's side: read the greeting, choose `method`, read the
    RFC 1929 login if method 2 was chosen (answering `auth_status`), read the CONNECT
    request and answer `reply` with an IPv4 bound address. What the client sent goes into
    the dict `record` under "greeting", "login" and "request"."""

    def step(conn):
        head = _recv_exact(conn, 2)
        record["greeting"] = head + _recv_exact(conn, head[1])
        conn.send(bytes([5, method]))
        if method == 0xFF:
            return
        if method == 0x02:
            ver_ulen = _recv_exact(conn, 2)
            user = _recv_exact(conn, ver_ulen[1])
            plen = _recv_exact(conn, 1)
            record["login"] = ver_ulen + user + plen + _recv_exact(conn, plen[0])
            conn.send(bytes([1, auth_status]))
            if auth_status != 0:
                return
        req = _recv_exact(conn, 4)
        if req[3] == 1:
            rest = _recv_exact(conn, 4 + 2)
        elif req[3] == 4:
            rest = _recv_exact(conn, 16 + 2)
        else:
            n = _recv_exact(conn, 1)
            rest = n + _recv_exact(conn, n[0] + 2)
        record["request"] = req + rest
        conn.send(bytes([5, reply, 0, 1, 127, 0, 0, 1, 0x1F, 0x90]))

    return step


def socks5_connect_request(host, port):
    """The bytes of a CONNECT request for a host name (ATYP domain)."""
    name = host.encode()
    return bytes([5, 1, 0, 3, len(name)]) + name + port.to_bytes(2, "big")

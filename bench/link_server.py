#!/usr/bin/python3
"""The server's side of the lossy link, run by bench/lossy_link.py inside the network and mount
namespaces it made for that side (`unshare -m -n`): not a command to run by hand.

    link_server.py CONFIG.json

In order, talking with the link over its standard input and output, a line each:
  1. brings up lo with 127.0.0.1/32 only (so the client's 127.x address is not taken for a
     local one), bind-mounts a private /etc/hosts (LINK_NAME is LINK_SERVER) and
     /etc/nsswitch.conf, raises the accept queue limits of this namespace, and prints
     {"pid": PID} for the packet forwarder to find the namespace by;
  2. waits for a line (the forwarder's device is then up here), gives the device LINK_SERVER
     with the client's address as its peer, starts the bench's nginx on LINK_SERVER (and
     127.0.0.1) and, when asked, tinyproxy on all of this side's addresses; prints their ports
     as JSON;
  3. serves until its standard input ends or it gets SIGTERM, then stops both.
"""

import json
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from support.proxies import Tinyproxy  # noqa: E402

import data  # noqa: E402
from servers import LINK_CLIENT, LINK_NAME, LINK_SERVER, BenchNginx  # noqa: E402

DEVICE = "link0"


def ip(*args):
    subprocess.run(["ip", *args], check=True, stdout=subprocess.DEVNULL)


def sysctl(*settings):
    subprocess.run(["sysctl", "-q", "-w", *settings], check=True, stdout=subprocess.DEVNULL)


def narrow_loopback():
    """lo up with 127.0.0.1/32 alone: the rest of 127/8 is then routed, not local."""
    ip("link", "set", "lo", "up")
    ip("-4", "addr", "del", "127.0.0.1/8", "dev", "lo")
    ip("-4", "addr", "add", "127.0.0.1/32", "dev", "lo")


def address_device(local, peer):
    """The forwarder's device gets `local`, with a route to `peer` over it. route_localnet
    lets loopback-range addresses leave through (and arrive on) a device other than lo."""
    sysctl("net.ipv4.conf.all.route_localnet=1", f"net.ipv4.conf.{DEVICE}.route_localnet=1",
           f"net.ipv6.conf.{DEVICE}.disable_ipv6=1")
    ip("addr", "add", f"{local}/32", "peer", f"{peer}/32", "dev", DEVICE)
    # A queue deep enough that a burst between the forwarder's reads is not dropped here.
    ip("link", "set", DEVICE, "up", "txqueuelen", "10000")


def private_file(path, text, work):
    copy = Path(work) / ("etc-" + Path(path).name)
    copy.write_text(text)
    subprocess.run(["mount", "--bind", str(copy), path], check=True)


class LinkTinyproxy(Tinyproxy):
    """tinyproxy on every address of this side, for the client at the link's other end: the
    tests' tinyproxy, with room for as many tunnels as curl opens and for slow ones."""

    def _prepare(self):
        (self.dir / "tinyproxy.conf").write_text(textwrap.dedent(f"""\
            Port {self.port}
            Allow 127.0.0.1
            Allow {LINK_CLIENT}
            Timeout 600
            MaxClients 2000
            LogFile "{self.log_path}"
            LogLevel Warning
            """))


def say(obj):
    print(json.dumps(obj), flush=True)


def _stop(signum, _frame):
    raise KeyboardInterrupt


def main(config_path):
    cfg = json.loads(Path(config_path).read_text())
    work = Path(cfg["work"])
    work.mkdir(parents=True, exist_ok=True)
    # The link ends this side with SIGTERM when it goes away without closing the pipe.
    signal.signal(signal.SIGTERM, _stop)
    nginx = proxy = None
    try:
        narrow_loopback()
        private_file("/etc/hosts", f"127.0.0.1 localhost\n{LINK_SERVER} {LINK_NAME}\n", work)
        private_file("/etc/nsswitch.conf", "hosts: files\n", work)
        sysctl("net.core.somaxconn=65535", "net.ipv4.tcp_max_syn_backlog=65535")
        say({"pid": os.getpid()})
        if not sys.stdin.readline():
            return 1
        address_device(LINK_SERVER, LINK_CLIENT)
        nginx = BenchNginx(work, data.Data(cfg["cache"]), cfg["cert"], cfg["key"],
                           cfg["open_files"], also_on=LINK_SERVER)
        nginx.start()
        ports = {"port": nginx.port, "tls_port": nginx.tls_port, "h2_port": nginx.h2_port,
                 "rot_port": nginx.rot_port}
        if cfg.get("proxy"):
            proxy = LinkTinyproxy(work).start()
            ports["proxy_port"] = proxy.port
        say(ports)
        sys.stdin.read()  # until the link closes it
        return 0
    except KeyboardInterrupt:
        return 0
    except Exception as e:  # the link reports it and fails the run
        say({"error": f"{type(e).__name__}: {e}"})
        return 1
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if proxy:
            proxy.stop()
        if nginx:
            nginx.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

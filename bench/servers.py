"""The servers of a run: one nginx with four listeners, its certificate, and delay relays.

nginx is the end-to-end tests' class (tests/e2e/support/nginx.py) with a configuration of its
own: a master and a worker per core rather than one process, connection limits from the
open-files limit, no access log, and five servers over the same files:

    port      plain HTTP/1.1: /f/N, /gz/log.txt (gzip_static), /big2g/log.txt, and /wait/N:
              /f/N answered after a second (the echo module's sleep, which blocks nothing)
    tls_port  HTTPS without http2, so ALPN can only pick HTTP/1.1: /f/N, /big/...
    h2_port   HTTPS with http2: the same files
    rot_port  HTTPS with http2 and nginx's stock keepalive_requests (1,000): a connection ends
              with GOAWAY after 1,000 requests, leaving out the requests sent after those
    once_port HTTPS without http2 that closes every connection after one answer
              (keepalive_timeout 0): every URL costs a TLS handshake

The TLS servers offer TLS 1.2 and 1.3. The certificate is made for the run (a P-256 CA and a
certificate for 127.0.0.1 and for the server's side of the lossy link, LINK_SERVER and
LINK_NAME) and deleted with the run's temporary directory; fanfetch gets the CA as
SSL_CERT_FILE, curl as --cacert. Behind the lossy link (bench/link_server.py) the same nginx
listens on LINK_SERVER as well.
"""

import contextlib
import os
import subprocess
import sys
import textwrap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from support.delay_relay import DelayRelay  # noqa: E402
from support.nginx import NGINX, Nginx  # noqa: E402
from support.pki import write_p256_server_files  # noqa: E402
from support.ports import free_port, wait_for_port  # noqa: E402

from console import Failed, log  # noqa: E402

__all__ = ["NGINX", "WAIT_S", "BenchNginx", "make_certificate", "relay", "LINK_SERVER",
           "LINK_CLIENT", "LINK_NAME"]

# The two ends of the lossy link (bench/lossy_link.py), each in a network namespace of its
# own: loopback-range addresses that exist only there, and the server's name in the private
# /etc/hosts of its side (for the proxy, which resolves the origin).
LINK_SERVER = "127.0.1.1"
LINK_CLIENT = "127.0.2.1"
LINK_NAME = "server.test"

ROTATE_REQUESTS = 1000  # nginx's stock keepalive_requests
WAIT_S = 1.0            # how long /wait/N takes to be answered
ECHO_MODULE = Path("/usr/lib/nginx/modules/ngx_http_echo_module.so")


def make_certificate(work):
    """(CA file, certificate file, key file) for 127.0.0.1 and the lossy link's server, in
    `work`/tls."""
    d = Path(work) / "tls"
    d.mkdir(parents=True, exist_ok=True)
    return write_p256_server_files(d, also=(LINK_SERVER, LINK_NAME))


class BenchNginx(Nginx):
    """`also_on`: an address every server listens on besides 127.0.0.1 (the lossy link's)."""

    def __init__(self, work, data, cert, key, open_files, also_on=None):
        super().__init__(work)
        self.data = data
        self.cert, self.key = cert, key
        self.open_files = open_files
        self.also_on = also_on
        self.tls_port = self.h2_port = self.rot_port = self.once_port = None

    def _listen(self, port, extra=""):
        hosts = ["127.0.0.1"] + ([self.also_on] if self.also_on else [])
        return " ".join(f"listen {h}:{port}{extra} backlog=16384;" for h in hosts)

    def _main_context(self):
        d = self.dir
        # Started by root, workers would drop to nginx's default user, who may not read the cache.
        user = "user root root;\n" if os.geteuid() == 0 else ""
        return user + textwrap.dedent(f"""\
            load_module {ECHO_MODULE};
            worker_processes auto;
            worker_rlimit_nofile {self.open_files};
            pid {d}/nginx.pid;
            error_log {d}/logs/error.log warn;
            daemon off;

            events {{
                worker_connections {self.open_files - 100};
            }}
            """)

    def _config(self):
        # start() picks self.port afresh for each attempt; the others go with it.
        self.tls_port, self.h2_port, self.rot_port = free_port(), free_port(), free_port()
        self.once_port = free_port()
        t, data = self.dir / "temp", self.data
        # The TLS servers serve the same files; only the listen lines (and h2rot's
        # keepalive_requests) differ. TLS 1.3 is named because nginx before 1.23.4 (Debian 12
        # has 1.22) leaves it out when ssl_protocols is not set, while its packaged nginx.conf
        # and the servers users reach offer it: over TLS 1.2 the handshake takes two round trips
        # and the server's SETTINGS come with its Finished, so h2hosts could not see the round
        # trip that sending before them saves.
        tls = textwrap.indent(textwrap.dedent(f"""\
            ssl_protocols TLSv1.2 TLSv1.3;
            ssl_certificate {self.cert};
            ssl_certificate_key {self.key};
            location /f/ {{
                root {data.small_root};
            }}
            location /big/ {{
                alias {data.big_root}/;
                default_type text/plain;
            }}"""), " " * 8)
        return self._main_context() + textwrap.dedent(f"""
            http {{
                access_log off;
                default_type application/octet-stream;
                sendfile on;
                tcp_nopush on;
                tcp_nodelay on;
                keepalive_timeout 65s;
                keepalive_requests 1000000;

                client_body_temp_path {t}/client_body;
                proxy_temp_path {t}/proxy;
                fastcgi_temp_path {t}/fastcgi;
                uwsgi_temp_path {t}/uwsgi;
                scgi_temp_path {t}/scgi;

                server {{
                    {self._listen(self.port)}

                    location /f/ {{
                        root {data.small_root};
                    }}
                    # /gz/log.txt is served from log.txt.gz as Content-Encoding: gzip, whatever
                    # the client accepts; there is no uncompressed copy.
                    location /gz/ {{
                        alias {data.gzip_root}/;
                        gzip_static always;
                        default_type text/plain;
                    }}
                    location /big2g/ {{
                        alias {data.big2g_root}/;
                        default_type text/plain;
                    }}
                    location ~ ^/wait/(\d+)$ {{
                        echo_sleep {WAIT_S};
                        echo_exec /f/$1;
                    }}
                }}

                server {{
                    {self._listen(self.tls_port, " ssl")}
            %(tls)s
                }}

                server {{
                    {self._listen(self.h2_port, " ssl http2")}
            %(tls)s
                }}

                # As nginx comes: a connection ends (GOAWAY) after this many requests.
                server {{
                    {self._listen(self.rot_port, " ssl http2")}
                    keepalive_requests {ROTATE_REQUESTS};
            %(tls)s
                }}

                # One answer per connection: each URL pays a TLS handshake.
                server {{
                    {self._listen(self.once_port, " ssl")}
                    keepalive_timeout 0;
            %(tls)s
                }}
            }}
            """) % {"tls": tls}

    def start(self):
        try:
            super().start()
        except RuntimeError as e:  # what nginx said is in the message
            raise Failed(str(e)) from None
        for port in (self.tls_port, self.h2_port, self.rot_port, self.once_port):
            if not wait_for_port(port, alive=lambda: self.proc.poll() is None):
                raise Failed(f"nginx does not listen on 127.0.0.1:{port}")
        return self

    def check_versions(self, ca_file):
        """Stops the run unless tls_port speaks HTTP/1.1 and h2_port HTTP/2, as curl sees it."""
        got = []
        for port in (self.tls_port, self.h2_port):
            p = subprocess.run(["curl", "-sf", "--cacert", str(ca_file), "-o", "/dev/null",
                                "-w", "%{http_version}", f"https://127.0.0.1:{port}/f/0"],
                               stdout=subprocess.PIPE, text=True)
            if p.returncode != 0:
                raise Failed(f"https on 127.0.0.1:{port} does not answer")
            got.append(p.stdout)
        if got != ["1.1", "2"]:
            raise Failed(f"expected HTTP/1.1 on {self.tls_port} and HTTP/2 on {self.h2_port}, "
                         f"got {got[0]} and {got[1]}")
        log(f"nginx (pid {self.proc.pid}) on 127.0.0.1:{self.port}, https {self.tls_port} "
            f"(HTTP/1.1), {self.h2_port} (HTTP/2), {self.rot_port} (HTTP/2, rotating), "
            f"{self.once_port} (HTTP/1.1, one answer per connection), "
            f"{os.cpu_count()} workers")


@contextlib.contextmanager
def relay(port, rtt_ms, charge_connect=False):
    """A port that reaches 127.0.0.1:`port` with `rtt_ms` of round trip, half each way
    (tests/e2e/support/delay_relay.py, in threads of this process). A round trip of 0 needs
    no relay: the port itself. `charge_connect`: the connection's set-up costs a round trip
    too (see DelayRelay), for scenarios whose time is mostly set-up."""
    if rtt_ms == 0:
        yield port
        return
    with DelayRelay(("127.0.0.1", port), rtt_ms / 2, charge_connect=charge_connect) as r:
        yield r.port

"""A real nginx on loopback, configured per test inside a temporary directory."""

import os
import subprocess
import textwrap
from pathlib import Path

from .ports import free_port, wait_for_port

NGINX = os.environ.get("FANFETCH_NGINX", "/usr/sbin/nginx")


def nginx_available():
    return Path(NGINX).exists()


class Nginx:
    """Serves files from `self.root` on 127.0.0.1:`self.port`.

    Extra directives go into the `server` block (`server_extra`, for example
    "gzip on;" or TLS settings) and the `http` block (`http_extra`). `listen_extra`
    is appended to the listen directive ("ssl http2"). `keepalive_requests` is how
    many requests nginx serves on one connection before it ends it (nginx's own default
    when None); on HTTP/2 the end is a GOAWAY. Call start() after writing the files to
    serve; stop() at teardown.
    """

    def __init__(self, tmp_path, *, server_extra="", http_extra="", listen_extra="",
                 keepalive_requests=None):
        self.dir = Path(tmp_path) / "nginx"
        self.root = self.dir / "html"
        for sub in ("html", "logs", "temp"):
            (self.dir / sub).mkdir(parents=True, exist_ok=True)
        self.port = None
        self.server_extra = server_extra
        self.http_extra = http_extra
        self.listen_extra = listen_extra
        self.keepalive_requests = keepalive_requests
        self.proc = None

    @property
    def base(self):
        scheme = "https" if "ssl" in self.listen_extra.split() else "http"
        return f"{scheme}://127.0.0.1:{self.port}"

    def url(self, path="/"):
        return self.base + path

    def write(self, name, data):
        """Writes a file to serve at /<name>."""
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return path

    def _main_context(self):
        """The top-level directives every configuration here starts with."""
        d = self.dir
        user = "user root;\n" if os.geteuid() == 0 else ""
        return textwrap.dedent(f"""\
            {user}daemon off;
            master_process off;
            worker_processes 1;
            pid {d}/nginx.pid;
            error_log {d}/logs/error.log warn;
            events {{ worker_connections 256; }}
            """)

    def _config(self):
        d = self.dir
        t = d / "temp"
        return self._main_context() + textwrap.dedent(f"""\
            http {{
                access_log {d}/logs/access.log;
                client_body_temp_path {t}/client;
                proxy_temp_path {t}/proxy;
                fastcgi_temp_path {t}/fastcgi;
                uwsgi_temp_path {t}/uwsgi;
                scgi_temp_path {t}/scgi;
                default_type application/octet-stream;
                sendfile on;
                keepalive_timeout 65;
                {self._keepalive_requests()}
                {self.http_extra}
                server {{
                    listen 127.0.0.1:{self.port} {self.listen_extra};
                    server_name localhost;
                    root {self.root};
                    {self.server_extra}
                }}
            }}
            """)

    def _keepalive_requests(self):
        if self.keepalive_requests is None:
            return ""
        return f"keepalive_requests {int(self.keepalive_requests)};"

    def start(self, attempts=3):
        last_log = ""
        for _ in range(attempts):
            self.port = free_port()
            conf = self.dir / "nginx.conf"
            conf.write_text(self._config())
            log = open(self.dir / "logs" / "stderr.log", "wb")
            self.proc = subprocess.Popen([NGINX, "-p", str(self.dir), "-c", str(conf)],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            log.close()
            if wait_for_port(self.port, alive=lambda: self.proc.poll() is None):
                return self
            self.stop()
            last_log = (self.dir / "logs" / "stderr.log").read_text(errors="replace")
            err = self.dir / "logs" / "error.log"
            if err.exists():
                last_log += err.read_text(errors="replace")
        raise RuntimeError(f"nginx did not start:\n{last_log}")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc = None

    def access_log(self):
        path = self.dir / "logs" / "access.log"
        return path.read_text(errors="replace") if path.exists() else ""


STREAM_MODULE = Path("/usr/lib/nginx/modules/ngx_stream_module.so")


class NginxTlsFront(Nginx):
    """Ends TLS on 127.0.0.1:`self.port` with the certificate and key in `pem`, and passes the
    plain bytes on to 127.0.0.1:`upstream_port`: in front of a plain proxy it makes a proxy
    that is reached over TLS. Needs nginx's stream module."""

    def __init__(self, tmp_path, *, upstream_port, pem):
        super().__init__(tmp_path)
        self.upstream_port = upstream_port
        self.pem = pem

    def _config(self):
        return f"load_module {STREAM_MODULE};\n" + self._main_context() + textwrap.dedent(f"""\
            stream {{
                server {{
                    listen 127.0.0.1:{self.port} ssl;
                    ssl_certificate {self.pem};
                    ssl_certificate_key {self.pem};
                    proxy_pass 127.0.0.1:{self.upstream_port};
                }}
            }}
            """)

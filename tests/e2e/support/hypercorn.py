"""hypercorn, an ASGI server of its own HTTP/2 stack, as a real peer: HTTPS with ALPN "h2" on
127.0.0.1, answering every path with its own path as the body. It holds its concurrency limit
from the first byte: a client that opens more streams than it allows, even before the server's
SETTINGS could have reached it, has its connection ended with GOAWAY (PROTOCOL_ERROR)."""

from support.proxies import _Process

APP = '''
async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    body = scope["path"].encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})
'''


class Hypercorn(_Process):
    """`pem`: the server's certificate and key in one file; `max_streams`: its limit."""

    def __init__(self, workdir, pem, max_streams):
        super().__init__(workdir, "hypercorn")
        self.pem = pem
        self.max_streams = max_streams

    def _prepare(self):
        (self.dir / "echo_app.py").write_text(APP)
        (self.dir / "config.py").write_text(
            f"bind = ['127.0.0.1:{self.port}']\n"
            f"certfile = {str(self.pem)!r}\nkeyfile = {str(self.pem)!r}\n"
            f"h2_max_concurrent_streams = {self.max_streams}\n"
            "alpn_protocols = ['h2']\n")

    def _argv(self):
        # A file path as the module: hypercorn puts its folder on sys.path itself.
        return ["/usr/bin/python3", "-m", "hypercorn", "--config", f"file:{self.dir}/config.py",
                f"{self.dir}/echo_app.py:app"]

    def url(self, path):
        return f"https://localhost:{self.port}{path}"

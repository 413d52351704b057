#!/usr/bin/python3
"""Small loopback HTTP server for the demo.

Listens on 127.0.0.1 on a port chosen by the system and prints that port, alone, as the
first line of standard output. Endpoints:

  /fast     a small page
  /slow     a small page, answered after 1.5 s
  /missing  404 with a small page
  /big      1 MiB body
  /gzip     a page sent with Content-Encoding: gzip

Runs until it is sent SIGTERM or SIGINT.
"""

import gzip
import signal
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = b"<!doctype html>\n<title>demo</title>\n<p>Hello from the demo server.</p>\n"
MISSING = b"<!doctype html>\n<title>404</title>\n<p>Nothing here.</p>\n"
BIG = bytes(range(256)) * (1024 * 1024 // 256)
GZIP_PLAIN = b"".join(b"line %05d of a page that compresses well\n" % i for i in range(2000))
GZIP_BODY = gzip.compress(GZIP_PLAIN, mtime=0)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "demo"

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/fast":
            self.reply(200, PAGE, "text/html")
        elif path == "/slow":
            time.sleep(1.5)
            self.reply(200, PAGE, "text/html")
        elif path == "/big":
            self.reply(200, BIG, "application/octet-stream")
        elif path == "/gzip":
            self.reply(200, GZIP_BODY, "text/plain", {"Content-Encoding": "gzip"})
        else:
            self.reply(404, MISSING, "text/html")

    def reply(self, status, body, ctype, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()

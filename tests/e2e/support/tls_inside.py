"""TLS inside an already established connection (which may itself be TLS): the server side
of a tunnel through a proxy that the client reaches over TLS."""

import ssl


class TlsInside:
    """A server-side TLS session over `outer` (a socket or an ssl.SSLSocket), with the
    socket methods the raw server's steps use: recv, sendall, settimeout, shutdown, close.
    The handshake runs in the constructor."""

    def __init__(self, outer, ctx):
        self.outer = outer
        self._in = ssl.MemoryBIO()
        self._out = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self._in, self._out, server_side=True)
        self._retry(self.obj.do_handshake)

    def _flush(self):
        data = self._out.read()
        if data:
            self.outer.sendall(data)

    def _retry(self, op):
        while True:
            try:
                result = op()
                self._flush()
                return result
            except ssl.SSLWantReadError:
                self._flush()
                data = self.outer.recv(65536)
                if data:
                    self._in.write(data)
                else:
                    self._in.write_eof()

    def selected_alpn_protocol(self):
        return self.obj.selected_alpn_protocol()

    def recv(self, n):
        try:
            return self._retry(lambda: self.obj.read(n))
        except ssl.SSLZeroReturnError:
            return b""
        except ssl.SSLEOFError:
            return b""

    def sendall(self, data):
        self._retry(lambda: self.obj.write(data))

    def settimeout(self, t):
        self.outer.settimeout(t)

    def shutdown(self, how):
        self.outer.shutdown(how)

    def close(self):
        self.outer.close()


def start_tls_inside(ctx, record):
    """A raw-server step that makes the rest of the connection a TLS server with `ctx`
    inside the connection's current TLS session. The server name sent and the protocol
    chosen go into `record`."""

    def step(c):
        assert c._buf == b"", f"client sent {c._buf!r} before the tunnel was open"
        names = record.setdefault("sni", [])
        ctx.sni_callback = lambda _obj, name, _ctx: names.append(name)
        c.sock.settimeout(10)
        c.sock = TlsInside(c.sock, ctx)
        c.sock.settimeout(None)
        record["alpn"] = c.sock.selected_alpn_protocol()

    return step

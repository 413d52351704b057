"""The server's side of TLS on a raw connection, through memory BIOs, so that a test orders
every record it sends, a fatal alert included (an ssl.SSLSocket has no way to send one)."""

import ssl

#: An application-data record that no key decrypts: fed to our own side, it makes OpenSSL
#: answer with the fatal alert bad_record_mac.
_UNDECRYPTABLE = b"\x17\x03\x03\x00\x20" + bytes(32)


class MemoryTLS:
    def __init__(self, conn, ctx):
        self.conn = conn
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.conn.send(data)

    def _feed(self):
        self.conn.sock.settimeout(20)
        data = self.conn.sock.recv(65536)
        if not data:
            raise ConnectionError("the client closed the connection")
        self.incoming.write(data)

    def handshake(self):
        while True:
            try:
                self.obj.do_handshake()
                self._flush()
                return
            except ssl.SSLWantReadError:
                self._flush()
                self._feed()

    def recv_request(self):
        """Reads until the end of a request head; returns what was read."""
        got = b""
        while b"\r\n\r\n" not in got:
            try:
                got += self.obj.read(65536)
            except ssl.SSLWantReadError:
                self._feed()
        return got

    def send(self, data):
        self.obj.write(data)
        self._flush()

    def fatal_alert(self):
        """Sends the fatal alert bad_record_mac, as a server does that cannot read us."""
        self.incoming.write(_UNDECRYPTABLE)
        try:
            self.obj.read(1)
        except ssl.SSLError:
            pass
        self._flush()

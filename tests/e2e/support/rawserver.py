"""A scriptable raw-socket HTTP server on 127.0.0.1 for black-box tests.

Each accepted connection runs in its own thread under a *handler*:

* a list of steps, run in order (see `send`, `send_slowly`, `sleep`, `close`,
  `recv_request`, `drain`); the connection is closed after the last step;
* a callable `handler(conn, request)`: the server first reads one request head,
  then calls it; the connection is closed when it returns;
* a `Routes` object: an HTTP/1.1 keep-alive loop answering each request by path.

The server records every connection (`connections`, in accept order) and the exact
bytes of each request head read on it (`requests`: one list per connection).

Given an `ssl.SSLContext` (`tls=`), the server speaks TLS: each accepted connection
first completes the server handshake, and the steps then read and write inside TLS.
A failed handshake ends the connection; its error is kept in `Conn.tls_error`.
"""

import socket
import struct
import ssl
import threading
import time

HEAD_END = b"\r\n\r\n"


class ConnectionGone(Exception):
    """The peer closed the connection while a step was waiting for a request."""


class Conn:
    """One accepted connection, as seen by its handler."""

    def __init__(self, server, sock, index):
        self.server = server
        self.sock = sock
        self.index = index
        self.requests = []
        self._buf = b""
        self.closed = False
        # TLS only: what the handshake settled, or why it failed.
        self.tls_version = None
        self.alpn = None
        self.tls_error = None
        # Set once those are known: the client may be gone before this server's thread has
        # seen its handshake end.
        self.handshake_over = threading.Event()

    # Reading -----------------------------------------------------------------
    def recv_request(self, timeout=20):
        """Reads up to and including the end of a request head; records and returns it.
        Returns None when the peer closes first (partial bytes are recorded too)."""
        deadline = time.monotonic() + timeout
        while HEAD_END not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no complete request head on connection {self.index}")
            self.sock.settimeout(min(left, 0.5))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                if self.server.stopping.is_set():
                    raise ConnectionGone()
                continue
            if not chunk:
                if self._buf:
                    self.requests.append(self._buf)
                    self._buf = b""
                return None
            self._buf += chunk
        head, self._buf = self._buf.split(HEAD_END, 1)
        head += HEAD_END
        self.requests.append(head)
        return head

    def drain(self, timeout=20):
        """Reads and drops everything until the peer closes (or `timeout`)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not self.server.stopping.is_set():
            self.sock.settimeout(0.5)
            try:
                if not self.sock.recv(65536):
                    return
            except socket.timeout:
                continue

    # Writing -----------------------------------------------------------------
    def send(self, data):
        # Reads leave a short timeout on the socket; a slow client (a sanitizer build) may
        # take longer than that to make room for a large answer.
        self.sock.settimeout(20)
        self.sock.sendall(data)

    def send_slowly(self, data, piece=1, delay=0.002):
        """Sends `data` in pieces of `piece` bytes with a pause between them."""
        self.sock.settimeout(20)
        for i in range(0, len(data), piece):
            self.sock.sendall(data[i:i + piece])
            self.sleep(delay)

    def sleep(self, secs):
        """Pauses the handler; cut short when the server stops."""
        self.server.stopping.wait(secs)

    def reset(self):
        """Aborts the connection with a TCP reset instead of a clean close."""
        if not self.closed:
            self.closed = True
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.close()

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()


# Steps: each returns a callable taking the connection. ----------------------
def send(data):
    return lambda c: c.send(data)


def send_slowly(data, piece=1, delay=0.002):
    return lambda c: c.send_slowly(data, piece, delay)


def sleep(secs):
    return lambda c: c.sleep(secs)


def close():
    return lambda c: c.close()


def reset():
    return lambda c: c.reset()


def recv_request():
    def step(c):
        if c.recv_request() is None:
            raise ConnectionGone()
    return step


def drain():
    return lambda c: c.drain()


def respond(data):
    """The most common script: read a request, send `data`, close."""
    return [recv_request(), send(data)]


# Keep-alive routing ----------------------------------------------------------
class Routes:
    """Answers requests on a connection one after another, by request path.

    A route's value is raw response bytes or a list of steps run after the
    request head was read. A response containing "Connection: close" ends the
    connection after it is sent; so does an unknown path (a 404 page).
    """

    NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found"

    def __init__(self, routes):
        self.routes = dict(routes)

    def __call__(self, conn):
        while not conn.closed:
            head = conn.recv_request()
            if head is None:
                return
            target = head.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
            reply = self.routes.get(target, self.NOT_FOUND)
            if isinstance(reply, bytes):
                conn.send(reply)
                if b"\r\nconnection: close\r\n" in reply.split(HEAD_END, 1)[0].lower() + b"\r\n":
                    return
            else:
                for step in reply:
                    step(conn)


class RawServer:
    """A threaded TCP server on 127.0.0.1; use as a context manager or call stop()."""

    def __init__(self, handler=None, *, routes=None, per_connection=None, tls=None):
        self.tls = tls
        if routes is not None:
            handler = Routes(routes)
        self.handler = handler
        self.per_connection = list(per_connection) if per_connection else None
        self.connections = []
        self.errors = []
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._threads = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(128)
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self._acceptor.start()

    # Addresses -----------------------------------------------------------------
    @property
    def base(self):
        return self.base_for("127.0.0.1")

    def base_for(self, host):
        return f"{'https' if self.tls else 'http'}://{host}:{self.port}"

    def url(self, path="/", host="127.0.0.1"):
        return self.base_for(host) + path

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    # Records -------------------------------------------------------------------
    @property
    def connection_count(self):
        with self._lock:
            return len(self.connections)

    @property
    def requests(self):
        """Request heads received, one list per connection, in accept order."""
        with self._lock:
            return [list(c.requests) for c in self.connections]

    @property
    def all_requests(self):
        return [r for per_conn in self.requests for r in per_conn]

    # Running -------------------------------------------------------------------
    def _handler_for(self, index):
        if self.per_connection is not None:
            return self.per_connection[min(index, len(self.per_connection) - 1)]
        return self.handler

    def _accept_loop(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                conn = Conn(self, sock, len(self.connections))
                self.connections.append(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            with self._lock:
                self._threads.append(t)
            t.start()

    def _handshake(self, conn):
        conn.sock.settimeout(10)
        try:
            conn.sock = self.tls.wrap_socket(conn.sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            conn.tls_error = e
            conn.handshake_over.set()
            return False
        conn.sock.settimeout(None)
        conn.tls_version = conn.sock.version()
        conn.alpn = conn.sock.selected_alpn_protocol()
        conn.handshake_over.set()
        return True

    def _serve(self, conn):
        handler = self._handler_for(conn.index)
        try:
            if self.tls is not None and not self._handshake(conn):
                return
            if isinstance(handler, (list, tuple)):
                for step in handler:
                    if conn.closed:
                        break
                    step(conn)
            elif isinstance(handler, Routes):
                handler(conn)
            elif callable(handler):
                head = conn.recv_request()
                if head is not None:
                    handler(conn, head)
            else:
                raise TypeError(f"unusable handler {handler!r}")
        except (ConnectionGone, OSError):
            # The client went away (as it does in error tests) or the server stopped.
            pass
        except Exception as e:  # a fault in the test's own script
            self.errors.append(e)
        finally:
            conn.close()

    def wait_for_connections(self, n, timeout=10):
        deadline = time.monotonic() + timeout
        while self.connection_count < n and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.connection_count >= n

    def stop(self):
        self.stopping.set()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the acceptor at once
        except OSError:
            pass
        try:
            self._listener.close()
        except OSError:
            pass
        self._acceptor.join(5)
        with self._lock:
            conns = list(self.connections)
            threads = list(self._threads)
        for c in conns:
            c.close()
        for t in threads:
            t.join(5)
        if self.errors:
            raise AssertionError(f"raw server handler failed: {self.errors!r}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

"""A scriptable HTTP/2 server over TLS (ALPN "h2") on 127.0.0.1 for black-box tests.

Each accepted connection runs in its own thread: a TLS handshake offering only "h2", then an
HTTP/2 server connection (the python `h2` library) that answers each request with a script:
a list of actions run in order on that request's stream (see `headers`, `data`, `reset`,
`goaway`, `close`, `sleep`, and `respond` for the common case). DATA is sent as the client's
flow-control windows allow, so bodies of any size work, and the actions after a DATA action
wait until all of it has gone out.

Scripts come from a *handler*: a callable `handler(request) -> actions`, or a dict of routes
(path -> actions, or path -> callable), unknown paths answered 404. `per_connection` gives one
handler per accepted connection, the last one reused.

The server records every connection (`connections`, in accept order) and on each the header
list of every request in the order received (`H2Conn.requests`: lists of (name, value)), as
well as the most streams that were open at once (`H2Conn.peak_streams`). HTTP/2 protocol
errors raised by the library on the client's bytes, and faults in scripts, fail the test at
stop().

Connection rotation (see "Rotation" below): `goaway_after=N` ends every connection the way
servers do after a number of requests: at the N-th request a GOAWAY (NO_ERROR) names it as
the last stream, the requests up to it are answered, those after it are left out unprocessed,
and once the answers are out the connection ends. `refuse(request) -> bool` picks requests to
reset with REFUSED_STREAM unprocessed. Only processed requests go into `requests`; the others
into `H2Conn.left_out` and `H2Conn.refused`.

Concurrency limit: the server announces SETTINGS_MAX_CONCURRENT_STREAMS (100 unless `settings`
say otherwise) and resets a request that would exceed it with REFUSED_STREAM, recorded in
`H2Conn.refused`, as the protocol lets a server do. A client may send requests before it has
seen the server's SETTINGS, so more may arrive than the limit allows without any fault.
`settings_after_request=True` holds the server's SETTINGS, and everything else it would send,
until a request has arrived: a client that waits for them before its first request waits for
ever (or until it gives up waiting).
"""

import socket
import ssl
import struct
import threading
import time
from collections import deque

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
from h2.errors import ErrorCodes
from h2.settings import SettingCodes
from hyperframe.frame import SettingsFrame

__all__ = ["H2Server", "ErrorCodes", "SettingCodes", "headers", "headers_only", "data", "reset", "goaway", "close", "sleep",
           "respond"]


# Actions ---------------------------------------------------------------------------------
def headers(status=200, extra=(), end=False):
    """A HEADERS frame with `:status` and `extra` (name, value) pairs; `end` ends the stream."""
    return ("headers", status, list(extra), end)


def headers_only(fields, end=True):
    """A HEADERS frame without `:status`: trailers after the body."""
    return ("trailers", list(fields), end)


def data(payload, end=True):
    """`payload` as DATA frames, within the client's windows; `end` ends the stream."""
    return ("data", memoryview(bytes(payload)), end)


def reset(code=ErrorCodes.CANCEL):
    """RST_STREAM on the request's stream."""
    return ("reset", int(code))


def goaway(code=ErrorCodes.NO_ERROR, last_stream_id=None):
    """GOAWAY; `last_stream_id` defaults to the highest stream the client opened so far."""
    return ("goaway", int(code), last_stream_id)


def close():
    """Drops the connection (TCP close, no GOAWAY, no TLS close_notify)."""
    return ("close",)


def sleep(secs):
    """Pauses this stream's script (other streams go on)."""
    return ("sleep", secs)


def respond(body, status=200, extra=()):
    """The common script: a head with content-length, then the body, ending the stream."""
    body = bytes(body)
    head = list(extra) + [("content-length", str(len(body)))]
    if not body:
        return [headers(status, head, end=True)]
    return [headers(status, head), data(body)]


NOT_FOUND = respond(b"not found", status=404)


class Request:
    """A request as a handler sees it."""

    def __init__(self, conn, stream_id, header_list):
        self.conn = conn
        self.stream_id = stream_id
        self.headers = header_list
        self.path = dict(header_list).get(":path")


class _Routes:
    def __init__(self, routes):
        self.routes = dict(routes)

    def __call__(self, req):
        reply = self.routes.get(req.path, NOT_FOUND)
        return reply(req) if callable(reply) else reply


class H2Conn:
    """One accepted connection."""

    def __init__(self, server, sock, index):
        self.server = server
        self.sock = sock
        self.index = index
        self.requests = []  # header lists, in the order the requests arrived
        self.left_out = []  # header lists of requests above our GOAWAY's last stream ID
        self.refused = []  # header lists of requests reset with REFUSED_STREAM
        self.peak_streams = 0
        self.alpn = None
        self.tls_error = None
        self.closed = False

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()


class _Stream:
    def __init__(self, actions):
        self.actions = deque(actions)
        self.wake_at = 0.0


class ClientFault(Exception):
    """The library refused the client's bytes."""


class _Dropped(Exception):
    """A script closed the connection."""


class H2Server:
    """A threaded HTTP/2 server on 127.0.0.1; call stop() (or use as a context manager).

    `ctx`: a server SSLContext (its ALPN is replaced by "h2"). `settings`: SETTINGS the server
    announces in its first frame, e.g. {SettingCodes.MAX_CONCURRENT_STREAMS: 1}.
    `settings_after_request`: that first frame waits for the connection's first request.
    """

    def __init__(self, ctx, handler=None, *, routes=None, per_connection=None, settings=None,
                 goaway_after=None, refuse=None, settings_after_request=False):
        ctx.set_alpn_protocols(["h2"])
        self.settings_after_request = settings_after_request
        self.goaway_after = goaway_after
        self.refuse = refuse
        self.ctx = ctx
        if routes is not None:
            handler = _Routes(routes)
        handlers = list(per_connection) if per_connection else [handler]
        self._handlers = [_Routes(h) if isinstance(h, dict) else h for h in handlers]
        self.settings = dict(settings or {})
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

    # Addresses ---------------------------------------------------------------------------
    def url(self, path="/", host="localhost"):
        return f"https://{host}:{self.port}{path}"

    # Records -----------------------------------------------------------------------------
    @property
    def connection_count(self):
        with self._lock:
            return len(self.connections)

    @property
    def requests(self):
        """Request header lists, one list per connection, in accept order."""
        with self._lock:
            return [list(c.requests) for c in self.connections]

    @property
    def all_requests(self):
        return [r for per_conn in self.requests for r in per_conn]

    # Running -----------------------------------------------------------------------------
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
                conn = H2Conn(self, sock, len(self.connections))
                self.connections.append(conn)
                t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
                self._threads.append(t)
            t.start()

    def _serve(self, conn):
        handler = self._handlers[min(conn.index, len(self._handlers) - 1)]
        try:
            conn.sock.settimeout(10)
            try:
                conn.sock = self.ctx.wrap_socket(conn.sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                conn.tls_error = e
                return
            conn.alpn = conn.sock.selected_alpn_protocol()
            if conn.alpn != "h2":
                self.errors.append(AssertionError(f"client chose ALPN {conn.alpn!r}"))
                return
            _Session(self, conn, handler).run()
        except (_Dropped, OSError):
            pass
        except ClientFault as e:
            self.errors.append(AssertionError(str(e)))
        except Exception as e:  # a fault in the test's own script
            self.errors.append(e)
        finally:
            conn.close()

    def stop(self):
        self.stopping.set()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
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
            raise AssertionError(f"h2 server failed: {self.errors!r}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class _Session:
    """The HTTP/2 side of one connection, run on its thread."""

    def __init__(self, server, conn, handler):
        self.server = server
        self.conn = conn
        self.handler = handler
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self.h2 = h2.connection.H2Connection(config=config)
        values = dict(self.h2.local_settings)
        values.update(server.settings)
        # The library keeps a concurrency limit only by failing the whole connection when a
        # client goes over it, which a client may rightly do before it has our SETTINGS. So the
        # library is given no limit, and the session announces the limit and keeps it itself.
        self.stream_limit = values.pop(SettingCodes.MAX_CONCURRENT_STREAMS)
        self.h2.local_settings = h2.settings.Settings(client=False, initial_values=values)
        self.streams = {}  # stream id -> _Stream, scripts still running
        self.open = set()  # streams open on the server's side
        self.rotation = _Rotation(self, server.goaway_after, server.refuse)
        self.held = None  # our SETTINGS while they wait for the first request

    def run(self):
        self.h2.initiate_connection()
        self.h2.data_to_send()  # the library's SETTINGS, without the limit: ours instead
        announced = SettingsFrame(0)
        for code, value in self.h2.local_settings.items():
            announced.settings[code] = value
        announced.settings[SettingCodes.MAX_CONCURRENT_STREAMS] = self.stream_limit
        if self.server.settings_after_request:
            self.held = announced.serialize()
        else:
            self.conn.sock.settimeout(20)
            self.conn.sock.sendall(announced.serialize())
        while not self.server.stopping.is_set():
            self.pump()
            self.flush()
            self.rotation.end_when_answered()
            now = time.monotonic()
            waits = [s.wake_at - now for s in self.streams.values() if s.wake_at > now]
            self.conn.sock.settimeout(max(0.001, min(waits + [0.1])))
            try:
                chunk = self.conn.sock.recv(65536)
            except socket.timeout:
                continue
            except ssl.SSLWantReadError:
                continue
            if not chunk:
                return
            if self.closed_by_us():
                continue  # after our GOAWAY the client's frames are read and dropped
            try:
                events = self.h2.receive_data(chunk)
            except h2.exceptions.ProtocolError as e:
                raise ClientFault(f"connection {self.conn.index}: client broke HTTP/2: {e!r}")
            for event in events:
                self.on_event(event)
            self.flush()
            self.rotation.end_when_answered()

    def closed_by_us(self):
        return self.h2.state_machine.state == h2.connection.ConnectionState.CLOSED

    def flush(self):
        if self.held is not None:
            return  # nothing may go before our SETTINGS: the library keeps it meanwhile
        out = self.h2.data_to_send()
        if out:
            self.conn.sock.settimeout(20)  # a slow (sanitizer) client may take a while
            self.conn.sock.sendall(out)

    def on_event(self, event):
        if isinstance(event, h2.events.RequestReceived):
            if self.held is not None:
                self.conn.sock.settimeout(20)
                self.conn.sock.sendall(self.held)
                self.held = None
            header_list = [(n, v) for n, v in event.headers]
            if len(self.open) >= self.stream_limit:
                self.conn.refused.append(header_list)
                self.h2.reset_stream(event.stream_id, ErrorCodes.REFUSED_STREAM)
                return
            if not self.rotation.admit(event.stream_id, header_list):
                return
            self.conn.requests.append(header_list)
            self.open.add(event.stream_id)
            self.conn.peak_streams = max(self.conn.peak_streams, len(self.open))
            actions = self.handler(Request(self.conn, event.stream_id, header_list))
            self.streams[event.stream_id] = _Stream(actions)
        elif isinstance(event, h2.events.StreamReset):
            self.streams.pop(event.stream_id, None)
            self.open.discard(event.stream_id)

    def finished(self, sid):
        self.streams.pop(sid, None)
        self.open.discard(sid)

    def pump(self):
        for sid in sorted(self.streams):
            st = self.streams.get(sid)
            try:
                self.run_stream(sid, st)
            except h2.exceptions.StreamClosedError:
                self.finished(sid)
            except h2.exceptions.ProtocolError:
                if not self.closed_by_us():
                    raise
                self.finished(sid)  # no more answers after the server's GOAWAY

    def run_stream(self, sid, st):
        while st.actions:
            if st.wake_at > time.monotonic():
                return
            act = st.actions[0]
            kind = act[0]
            if kind == "headers":
                _, status, extra, end = act
                self.h2.send_headers(sid, [(":status", str(status))] + extra, end_stream=end)
                if end:
                    self.open.discard(sid)
            elif kind == "trailers":
                _, fields, end = act
                self.h2.send_headers(sid, fields, end_stream=end)
                if end:
                    self.open.discard(sid)
            elif kind == "data":
                _, payload, end = act
                while payload:
                    room = min(self.h2.local_flow_control_window(sid),
                               self.h2.max_outbound_frame_size, len(payload))
                    if room <= 0:
                        return  # wait for WINDOW_UPDATE
                    self.h2.send_data(sid, payload[:room].tobytes())
                    payload = payload[room:]
                    st.actions[0] = ("data", payload, end)
                    self.flush()
                if end:
                    self.h2.end_stream(sid)
                    self.open.discard(sid)
            elif kind == "reset":
                self.h2.reset_stream(sid, act[1])
                self.open.discard(sid)
            elif kind == "goaway":
                _, code, last = act
                if last is None:
                    last = self.h2.highest_inbound_stream_id
                self.h2.close_connection(error_code=code, last_stream_id=last)
            elif kind == "close":
                self.flush()
                self.conn.close()
                raise _Dropped()
            elif kind == "sleep":
                st.actions.popleft()
                st.wake_at = time.monotonic() + act[1]
                continue
            st.actions.popleft()
        self.streams.pop(sid, None)


# Rotation ----------------------------------------------------------------------------------
def goaway_frame(last_stream_id, code=ErrorCodes.NO_ERROR):
    """The bytes of a GOAWAY frame (RFC 9113 section 6.8)."""
    payload = struct.pack(">II", last_stream_id & 0x7FFFFFFF, int(code))
    return struct.pack(">I", len(payload))[1:] + bytes([0x7, 0]) + struct.pack(">I", 0) + payload


class _Rotation:
    """Ends a connection after `goaway_after` requests and refuses the requests `refuse` picks.

    The python h2 library knows only a final GOAWAY, after which it sends nothing more; a
    server that rotates connections first announces the last stream it will process and then
    answers up to it. So the announcing GOAWAY is written as raw bytes past the library (which
    goes on answering), and the library's own GOAWAY follows once every answer is out.
    """

    def __init__(self, session, goaway_after, refuse):
        self.session = session
        self.goaway_after = goaway_after
        self.refuse = refuse
        self.admitted = 0  # requests processed or refused, up to the GOAWAY
        self.last = None  # the last stream ID our GOAWAY announced

    def admit(self, stream_id, header_list):
        """Whether the request is to be processed; records and answers it otherwise."""
        conn = self.session.conn
        if self.goaway_after == 0 and self.last is None:
            self.announce(0)
        if self.last is not None and stream_id > self.last:
            conn.left_out.append(header_list)
            return False
        self.admitted += 1
        if self.goaway_after is not None and self.admitted == self.goaway_after:
            self.announce(stream_id)
        if self.refuse is not None and self.refuse(Request(conn, stream_id, header_list)):
            conn.refused.append(header_list)
            self.session.h2.reset_stream(stream_id, ErrorCodes.REFUSED_STREAM)
            return False
        return True

    def announce(self, last):
        self.last = last
        self.session.flush()
        self.session.conn.sock.sendall(goaway_frame(last))

    def end_when_answered(self):
        s = self.session
        if self.last is None or s.streams or s.open or s.closed_by_us():
            return
        s.h2.close_connection(error_code=ErrorCodes.NO_ERROR, last_stream_id=self.last)
        s.flush()

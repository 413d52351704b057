"""A TCP relay that delays every byte by a fixed time in each direction: a long link on loopback.

The delay is the one-way latency, so a round trip through the relay takes twice it. Bytes are
forwarded as fast as they arrive, only later: like a real link, what is in flight is held by
the link (here, the relay's queue), not by either end, so a receiver's flow-control window is
what bounds throughput to window / round trip.

The kernel completes a client's TCP handshake with the relay's listener at once, so through
the relay a connection is set up in no time, where a link of that round trip takes one. Where
that round trip matters (a fetch from a new host is mostly set-up), `charge_connect` has the
client's first piece wait one round trip more, as it would have been sent that much later
after a connect that took one; what follows keeps its order behind it.

Each direction of each connection is two threads on blocking sockets: one receives into large
reused buffers and stamps each piece with the time it is due, the other sleeps until then and
sends it. (An asyncio relay spent 1.3 s of CPU on a 256 MiB body, more than client and server
together, and on a loaded machine it was then the slowest part of the link; blocking calls
release the interpreter lock and move a megabyte per call.)

Used by the end-to-end tests and by bench/ (DelayRelay, in threads of the caller). Run as a
script, for a link set up by hand, it prints the port it listens on, then relays until it is
stopped.
"""

import argparse
import queue
import socket
import sys
import threading
import time

CHUNK = 1 << 20
# A piece smaller than this is copied out, so that the large buffer is reused at once rather
# than held for the delay (many connections with small messages would hold many megabytes).
COPY_BELOW = CHUNK // 8


class _Direction:
    """Bytes from src to dst, each piece sent `delay` seconds after it arrived; the first one
    `first_extra` seconds later still."""

    def __init__(self, src, dst, delay, first_extra=0.0):
        self._src, self._dst, self._delay = src, dst, delay
        self._extra = first_extra
        self._due = queue.SimpleQueue()    # (due, bytes-like or None at the end)
        self._spare = queue.SimpleQueue()  # emptied buffers

    def receive(self):
        try:
            while True:
                try:
                    buf = self._spare.get_nowait()
                except queue.Empty:
                    buf = bytearray(CHUNK)
                n = self._src.recv_into(buf)
                if n == 0:
                    break
                due = time.monotonic() + self._delay + self._extra
                self._extra = 0.0
                if n < COPY_BELOW:
                    self._due.put((due, bytes(memoryview(buf)[:n])))
                    self._spare.put(buf)
                else:
                    self._due.put((due, memoryview(buf)[:n]))
        except OSError:
            pass
        self._due.put((time.monotonic() + self._delay, None))

    def send(self):
        try:
            while True:
                due, data = self._due.get()
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                if data is None:
                    self._dst.shutdown(socket.SHUT_WR)
                    return
                self._dst.sendall(data)
                if isinstance(data, memoryview):
                    self._spare.put(data.obj)
        except OSError:
            pass


def _listen(host="127.0.0.1", port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(1024)
    return s


class _Relay:
    def __init__(self, listener, target, delay, charge_connect=False):
        self._listener, self._target, self._delay = listener, target, delay
        self._connect_rtt = 2 * delay if charge_connect else 0.0
        self._lock = threading.Lock()
        self._sockets = set()
        self._stopped = False

    def serve(self):
        """Accepts and relays until stop() (or the listener fails)."""
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client):
        try:
            upstream = socket.create_connection(self._target)
        except OSError:
            client.close()
            return
        with self._lock:
            if self._stopped:
                client.close()
                upstream.close()
                return
            self._sockets.update((client, upstream))
        for s in (client, upstream):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threads = []
        for src, dst, extra in ((client, upstream, self._connect_rtt), (upstream, client, 0.0)):
            d = _Direction(src, dst, self._delay, extra)
            threads += [threading.Thread(target=d.receive, daemon=True),
                        threading.Thread(target=d.send, daemon=True)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        with self._lock:
            self._sockets.difference_update((client, upstream))
        client.close()
        upstream.close()

    def stop(self):
        with self._lock:
            self._stopped = True
            sockets = list(self._sockets)
        # Shutting the listener down wakes its accept(); shutting the connections down wakes
        # their receivers, whose ends then wake the senders.
        for s in [self._listener] + sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._listener.close()


class DelayRelay:
    """Relays 127.0.0.1:port to `target` with `one_way_ms` of delay each way, in threads;
    `charge_connect`: a connection's set-up costs a round trip (see the module's text)."""

    def __init__(self, target, one_way_ms, charge_connect=False):
        listener = _listen()
        self.port = listener.getsockname()[1]
        self._relay = _Relay(listener, target, one_way_ms / 1000.0, charge_connect)
        self._thread = threading.Thread(target=self._relay.serve, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._relay.stop()
        self._thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--target", required=True, help="host:port to relay to")
    p.add_argument("--one-way-ms", type=float, required=True)
    p.add_argument("--charge-connect", action="store_true",
                   help="a connection's set-up costs a round trip, as on a real link")
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    host, port = a.target.rsplit(":", 1)
    listener = _listen(port=a.port)
    print(listener.getsockname()[1], flush=True)
    try:
        _Relay(listener, (host, int(port)), a.one_way_ms / 1000.0, a.charge_connect).serve()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

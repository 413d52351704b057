"""A TCP relay that delays every byte by a fixed time in each direction: a long link on loopback.

The delay is the one-way latency, so a round trip through the relay takes twice it. Bytes are
forwarded as fast as they arrive, only later: like a real link, what is in flight is held by
the link (here, the relay's queue), not by either end, so a receiver's flow-control window is
what bounds throughput to window / round trip.

Used by the end-to-end tests (DelayRelay) and by bench/ (run as a script: it prints the port it
listens on, then relays until it is stopped).
"""

import argparse
import asyncio
import collections
import socket
import sys
import threading
import time

CHUNK = 256 * 1024


async def _pump(reader, writer, delay):
    """Copies reader to writer, each chunk leaving `delay` seconds after it arrived."""
    queue = collections.deque()
    arrived = asyncio.Event()
    done = False

    async def receive():
        nonlocal done
        try:
            while True:
                data = await reader.read(CHUNK)
                if not data:
                    break
                queue.append((time.monotonic() + delay, data))
                arrived.set()
        except (ConnectionError, OSError):
            pass
        done = True
        arrived.set()

    async def send():
        try:
            while True:
                if not queue:
                    if done:
                        break
                    arrived.clear()
                    await arrived.wait()
                    continue
                due, data = queue[0]
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                queue.popleft()
                writer.write(data)
                await writer.drain()
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            pass

    await asyncio.gather(receive(), send())


async def _serve(listener, target, delay):
    async def handle(client_reader, client_writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(*target)
        except OSError:
            client_writer.close()
            return
        for w in (client_writer, up_writer):
            w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(
            _pump(client_reader, up_writer, delay), _pump(up_reader, client_writer, delay)
        )
        client_writer.close()
        up_writer.close()

    server = await asyncio.start_server(handle, sock=listener)
    async with server:
        await server.serve_forever()


def _listen(host="127.0.0.1", port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(1024)
    return s


class DelayRelay:
    """Relays 127.0.0.1:port to `target` with `one_way_ms` of delay each way, in a thread."""

    def __init__(self, target, one_way_ms):
        self._listener = _listen()
        self.port = self._listener.getsockname()[1]
        self._target = target
        self._delay = one_way_ms / 1000.0
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._task = self._loop.create_task(_serve(self._listener, self._target, self._delay))
        try:
            self._loop.run_until_complete(self._task)
        except asyncio.CancelledError:
            pass

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._loop.call_soon_threadsafe(self._task.cancel)
        self._thread.join(timeout=5)
        self._listener.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--target", required=True, help="host:port to relay to")
    p.add_argument("--one-way-ms", type=float, required=True)
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    host, port = a.target.rsplit(":", 1)
    listener = _listen(port=a.port)
    print(listener.getsockname()[1], flush=True)
    try:
        asyncio.run(_serve(listener, (host, int(port)), a.one_way_ms / 1000.0))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

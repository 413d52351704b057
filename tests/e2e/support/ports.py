"""Loopback port helpers."""

import socket
import time


def closed_port():
    """A loopback TCP port that nothing listens on: bound to port 0, then released."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port():
    """A port to hand to a server that takes its port from its configuration."""
    return closed_port()


def wait_for_port(port, host="127.0.0.1", timeout=10, alive=None):
    """Waits until `host:port` accepts connections. `alive()` returning False
    (for example: the server process has exited) stops the wait early."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if alive is not None and not alive():
            return False
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False

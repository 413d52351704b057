"""Fixtures for the end-to-end tests of the fanfetch binary.

Run with Debian's interpreter: /usr/bin/python3 -m pytest tests/e2e -q
The binary is taken from $FANFETCH_BIN (default: build/default/fanfetch).
"""

import os
import shutil
import socket

import pytest

from support import netns
from support.h2server import H2Server
from support.nginx import STREAM_MODULE, Nginx, NginxTlsFront, nginx_available
from support import proxies
from support.pki import LocalPKI
from support.ports import closed_port as _closed_port
from support.rawserver import RawServer
from support.runner import WINDOWS, Result, _environment, assert_clean_run, binary_path


def _stop_all(servers):
    """Stops every server, then fails with the first server's own complaint, if any."""
    errors = []
    for srv in servers:
        try:
            srv.stop()
        except AssertionError as e:
            errors.append(e)
    if errors:
        raise errors[0]


def pytest_configure(config):
    config.addinivalue_line("markers", "nginx: needs /usr/sbin/nginx as a real peer")


@pytest.fixture(scope="session", autouse=True)
def fanfetch_binary():
    path = binary_path()
    if not path.is_file():
        pytest.exit(f"fanfetch binary not found at {path} (build it or set FANFETCH_BIN)", 2)
    return path


@pytest.fixture
def raw_server():
    """Factory: raw_server(handler | routes=... | per_connection=[...]) -> RawServer.
    Every server started through it is stopped at teardown."""
    servers = []

    def start(handler=None, **kw):
        srv = RawServer(handler, **kw)
        servers.append(srv)
        return srv

    yield start
    _stop_all(servers)


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """The session's test CA and certificates; `pki.env` makes fanfetch trust the CA."""
    return LocalPKI(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def tls_server(raw_server, pki):
    """Factory: tls_server(handler | routes=... | per_connection=[...], ctx=None, sni=None)
    -> a RawServer speaking TLS with `ctx` (default: pki.server_context()). With a list as
    `sni`, the server name of each handshake is appended to it (None when none was sent).
    Stopped at teardown like every raw_server."""

    def start(handler=None, *, ctx=None, sni=None, **kw):
        ctx = ctx or pki.server_context()
        if sni is not None:
            ctx.sni_callback = lambda _sock, name, _ctx: sni.append(name)
        return raw_server(handler, tls=ctx, **kw)

    return start


@pytest.fixture
def h2_server(pki):
    """Factory: h2_server(handler | routes=... | per_connection=[...], settings=None, ctx=None)
    -> an H2Server speaking HTTP/2 over TLS with `ctx` (default: pki.server_context()).
    Every server started through it is stopped at teardown."""
    servers = []

    def start(handler=None, *, ctx=None, **kw):
        srv = H2Server(ctx or pki.server_context(), handler, **kw)
        servers.append(srv)
        return srv

    yield start
    _stop_all(servers)


@pytest.fixture
def nginx(tmp_path):
    """Factory: nginx(**Nginx options) -> unstarted Nginx; write files, then start().
    Every instance is stopped at teardown."""
    if not nginx_available():
        pytest.skip("nginx is not installed")
    started = []

    def make(**kw):
        srv = Nginx(tmp_path / f"n{len(started)}", **kw)
        started.append(srv)
        return srv

    yield make
    for srv in started:
        srv.stop()


@pytest.fixture
def nginx_tls_front(tmp_path):
    """Factory: nginx_tls_front(upstream_port=, pem=) -> started NginxTlsFront; stopped at
    teardown. Skips when nginx's stream module is not installed."""
    if not nginx_available() or not STREAM_MODULE.exists():
        pytest.skip("nginx with the stream module is not installed")
    started = []

    def start(**kw):
        srv = NginxTlsFront(tmp_path / f"front{len(started)}", **kw)
        started.append(srv)
        return srv.start()

    yield start
    for srv in started:
        srv.stop()


@pytest.fixture
def closed_port():
    return _closed_port()


def _process_factory(tmp_path, path, cls):
    if not proxies.available(path):
        pytest.skip(f"{path} is not installed")
    started = []

    def start(**kw):
        srv = cls(tmp_path / f"p{len(started)}", **kw)
        started.append(srv)
        return srv.start()

    return started, start


@pytest.fixture
def tinyproxy(tmp_path):
    """Factory: tinyproxy(basic_auth=None) -> started Tinyproxy; stopped at teardown."""
    started, start = _process_factory(tmp_path, proxies.TINYPROXY, proxies.Tinyproxy)
    yield start
    for srv in started:
        srv.stop()


@pytest.fixture
def microsocks(tmp_path):
    """Factory: microsocks(auth=None) -> started Microsocks; stopped at teardown."""
    started, start = _process_factory(tmp_path, proxies.MICROSOCKS, proxies.Microsocks)
    yield start
    for srv in started:
        srv.stop()


@pytest.fixture
def dante(tmp_path):
    """Factory: dante() -> started Dante (danted, no login); stopped at teardown, workers too."""
    started, start = _process_factory(tmp_path, proxies.DANTED, proxies.Dante)
    yield start
    for srv in started:
        srv.stop()


@pytest.fixture(scope="session")
def wine_prefix_for_netns(tmp_path_factory):
    """fanfetch.exe under wine: a copy of the session's wine prefix, whose server each run
    starts inside its namespace and stops at its end (wine makes sockets in its server)."""
    if not WINDOWS:
        return None
    copy = tmp_path_factory.mktemp("wine") / "prefix"
    shutil.copytree(os.environ["WINEPREFIX"], copy, symlinks=True)
    return copy


@pytest.fixture
def in_netns(tmp_path, monkeypatch, wine_prefix_for_netns):
    """in_netns(rig, *urls, timeout=60, env=None) -> Result of the binary run inside the rig
    (support/netns.py), with the environment that fetch() would give it; the Result also
    carries `dns_queries` [(name, type)] and `wall` (seconds). Skips where the rig cannot
    run. A name that the rig's DNS server does not know gets NXDOMAIN, whether or not the
    machine has a resolver of its own."""
    why_not = netns.unavailable_reason()
    if why_not:
        pytest.skip(why_not)
    if wine_prefix_for_netns is not None:
        monkeypatch.setenv("WINEPREFIX", str(wine_prefix_for_netns))
        monkeypatch.setenv("FANFETCH_WINE_SERVER", "own")
    runs = []

    def run(rig, *urls, timeout=60, env=None):
        out = netns.run(rig, [binary_path(), *urls], tmp_path / f"run{len(runs)}",
                        timeout=timeout, env=_environment(env))
        runs.append(out)
        res = Result(urls, out.stdout, out.stderr, out.returncode)
        res.dns_queries = out.dns_queries
        if WINDOWS:
            # Wine looks up the machine's own name as it starts; fanfetch.exe does not.
            res.dns_queries = [q for q in out.dns_queries if q[0] != socket.gethostname()]
        res.wall = out.wall
        return assert_clean_run(res, len(urls))

    return run

"""Fixtures for the tests of the packages as users receive them (tests/package).

test_deb.py takes the .deb named by $FANFETCH_DEB (scripts/test.sh package makes it);
test_zip.py the Windows .zip named by $FANFETCH_ZIP (scripts/windows-test.sh makes it).
Run with Debian's interpreter: /usr/bin/python3 -m pytest tests/package/test_deb.py
"""

import os
import re
import runpy
import socket
import subprocess
import types
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def package_path(variable):
    value = os.environ.get(variable)
    if not value or not Path(value).is_file():
        pytest.exit(f"${variable} must name the package to test (got {value!r})", 2)
    return Path(value)


def project_version():
    """The version that project() in CMakeLists.txt gives."""
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"project\(fanfetch VERSION ([0-9.]+)", text).group(1)


def _demo_module():
    """scripts/demo_server.py's names (its pages), loaded without running it as a script."""
    return types.SimpleNamespace(**runpy.run_path(str(REPO / "scripts/demo_server.py")))


class Demo:
    """scripts/demo_server.py on loopback: its base URL and the bodies it serves."""

    def __init__(self, base, module):
        self.base = base
        self.page = module.PAGE
        self.missing = module.MISSING
        self.big = module.BIG
        self.gzip_plain = module.GZIP_PLAIN


@pytest.fixture(scope="session")
def demo():
    proc = subprocess.Popen(["/usr/bin/python3", str(REPO / "scripts/demo_server.py")],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        yield Demo(f"http://127.0.0.1:{port}", _demo_module())
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        proc.stdout.close()


@pytest.fixture
def closed_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def result_lines(stdout):
    """The result lines of a run, sorted (they come in the order the fetches end), after
    checking that the last line is the elapsed time."""
    lines = stdout.split("\n")
    assert lines[-1] == "", "the output ends with a line feed"
    assert re.fullmatch(r"\d+\.\d\ds elapsed", lines[-2]), lines
    return sorted(lines[:-2])


def check_demo_run(run, demo, closed_port):
    """Runs the program (run(urls) -> CompletedProcess) on the demo's URLs and a closed port,
    and checks every line."""
    urls = [f"{demo.base}/fast", f"{demo.base}/missing", f"{demo.base}/gzip",
            f"{demo.base}/big", f"http://127.0.0.1:{closed_port}/"]
    proc = run(urls)
    assert proc.returncode == 0
    assert proc.stderr == ""
    lines = result_lines(proc.stdout)
    expected = {
        urls[0]: len(demo.page),
        urls[1]: len(demo.missing),
        urls[2]: len(demo.gzip_plain),  # counted decoded
        urls[3]: len(demo.big),
    }
    for url, size in expected.items():
        pattern = re.compile(r"\d+\.\d\ds %7d %s" % (size, re.escape(url)))
        assert any(pattern.fullmatch(line) for line in lines), (url, lines)
    refused = [line for line in lines if line.startswith(f'Get "{urls[4]}": dial tcp ')]
    assert len(refused) == 1, lines
    assert len(lines) == len(urls), lines

"""Standard output as a Windows console: each line goes out through the console's UTF-16
interface (WriteConsoleW), so that text beyond ASCII shows whatever the console's code page.

fanfetch.exe runs under wine in a terminal (tmux), where wine gives it a console; the test
reads the terminal's screen back, and wine's console trace shows which call wrote each line.
The bytes that go to a pipe or a file are what every other test reads.
"""

import shutil
import subprocess

import pytest

from support import rawserver as rs
from support.runner import WINDOWS, assert_success, binary_path

pytestmark = [
    pytest.mark.skipif(not WINDOWS, reason="the console's UTF-16 interface is Windows'"),
    pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed"),
]

OK5 = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"


def run_in_terminal(tmp_path, *args):
    """Runs the binary in a new tmux terminal 200 columns wide; returns (screen lines, what
    it wrote to standard error). The terminal's server is stopped before returning."""
    sock = tmp_path / "tmux.sock"
    err = tmp_path / "stderr"
    quoted = " ".join(_sh_quote(a) for a in [str(binary_path()), *args])
    command = (f"env LANG=C.UTF-8 FANFETCH_WINEDEBUG=+console {quoted} 2>{_sh_quote(str(err))};"
               f" tmux -S {_sh_quote(str(sock))} wait-for -S ran; sleep 60")
    tmux = ["tmux", "-S", str(sock)]
    subprocess.run(tmux + ["new-session", "-d", "-x", "200", "-y", "20", command], check=True)
    try:
        subprocess.run(tmux + ["wait-for", "ran"], check=True, timeout=60)
        screen = subprocess.run(tmux + ["capture-pane", "-p", "-J"], check=True,
                                capture_output=True).stdout.decode("utf-8")
    finally:
        subprocess.run(tmux + ["kill-server"], stderr=subprocess.DEVNULL)
    return [line for line in screen.split("\n") if line], err.read_text("utf-8", "replace")


def _sh_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def test_non_ascii_url_shows_on_the_console(raw_server, tmp_path):
    srv = raw_server(rs.respond(OK5))
    url = srv.url("/\u00fcber/caf\u00e9")
    screen, trace = run_in_terminal(tmp_path, url)
    assert len(screen) == 2, screen
    assert_success(screen[0], 5, url)
    assert screen[1].endswith("s elapsed"), screen
    # One WriteConsoleW per line, in UTF-16 (wine's trace writes U+00FC as \00fc), ending in a
    # line feed alone.
    writes = [line for line in trace.splitlines() if ":WriteConsoleW " in line]
    assert len(writes) == 2, trace
    assert "/\\00fcber/caf\\00e9\\n\"" in writes[0], writes[0]
    assert all("\\r" not in line for line in writes), writes

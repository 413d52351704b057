"""The program ends with _Exit, which skips LeakSanitizer's check at exit, so the
AddressSanitizer build runs that check itself just before (src/main.cpp): a leak then fails the
run, and with it every test, which all expect exit 0 and nothing on standard error. Beside
that build lies fanfetch_leak_probe, the same program with one allocation lost on purpose
(leak_probe/lost_allocation.cpp); other builds have no probe, and these tests are skipped."""

import os
import subprocess

import pytest

from support import rawserver as rs
from support.runner import assert_clean_run, assert_success, binary_path, run_fanfetch

PROBE = binary_path().with_name("fanfetch_leak_probe")

pytestmark = pytest.mark.skipif(not PROBE.exists(),
                                reason="only the AddressSanitizer build has the leak probe")

BODY = b"hello"
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + BODY


def leak_checked_env():
    """The sanitizer's options of the suite's run, with the leak check on whatever they say."""
    options = os.environ.get("ASAN_OPTIONS", "")
    return {"ASAN_OPTIONS": (options + ":" if options else "") + "detect_leaks=1"}


def test_a_lost_allocation_fails_the_run_and_the_program_loses_none(raw_server):
    srv = raw_server(per_connection=[rs.respond(ANSWER), rs.respond(ANSWER)])
    url = srv.url("/")
    env = dict(os.environ, **leak_checked_env())

    probe = subprocess.run([PROBE, url], stdin=subprocess.DEVNULL, capture_output=True,
                           env=env, timeout=60)
    info = f"exit={probe.returncode}\nstdout={probe.stdout!r}\nstderr={probe.stderr!r}"
    assert probe.returncode != 0, info
    assert b"ERROR: LeakSanitizer: detected memory leaks" in probe.stderr, info
    assert b"lost_allocation.cpp" in probe.stderr, info
    # The check comes after the run's output: every line is out before it reports.
    lines = probe.stdout.decode().splitlines()
    assert len(lines) == 2 and lines[1].endswith(" elapsed"), info
    assert_success(lines[0], len(BODY), url)

    # The program itself, under the same options, on the same server: nothing lost.
    res = assert_clean_run(run_fanfetch(url, env=leak_checked_env()), 1)
    assert_success(res.results[0], len(BODY), url)

"""Runs the fanfetch binary and checks the shape of what it prints."""

import os
import re
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[3]

#: One result line of a successful fetch: seconds, byte count, URL.
SUCCESS_RE = re.compile(r"^(\d+\.\d\d)s ([ \d]{7,}) (.*)$")
#: The last line of every run.
ELAPSED_RE = re.compile(r"^(\d+\.\d\d)s elapsed$")


#: The platform of the binary under test: "linux", or "windows" for fanfetch.exe run under
#: wine (scripts/windows-test.sh sets FANFETCH_PLATFORM).
PLATFORM = os.environ.get("FANFETCH_PLATFORM", "linux")
WINDOWS = PLATFORM == "windows"


def binary_path():
    return Path(os.environ.get("FANFETCH_BIN", REPO_ROOT / "build" / "default" / "fanfetch"))


@dataclass
class Result:
    args: tuple
    stdout: bytes
    stderr: bytes
    returncode: int

    @property
    def lines(self):
        """Standard output decoded (invalid bytes kept as surrogates), split on LF."""
        text = self.stdout.decode("utf-8", "surrogateescape")
        parts = text.split("\n")
        if parts and parts[-1] == "":
            parts.pop()
        return parts

    @property
    def results(self):
        """The result lines: every line but the elapsed one."""
        return self.lines[:-1]

    @property
    def elapsed(self):
        m = ELAPSED_RE.match(self.lines[-1])
        assert m, f"last line is not the elapsed line: {self.lines[-1]!r}"
        return float(m.group(1))

    def describe(self):
        return (f"args={self.args!r}\nexit={self.returncode}\nstdout={self.stdout!r}\n"
                f"stderr={self.stderr!r}")


def _encode(arg):
    if isinstance(arg, bytes):
        return arg
    return os.fsencode(arg)


def _environment(env):
    full_env = {k: v for k, v in os.environ.items()
                if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy",
                                     "request_method")}
    for k, v in (env or {}).items():
        if v is None:
            full_env.pop(k, None)
        else:
            full_env[k] = v
    return full_env


def _argv(args):
    return [os.fsencode(binary_path())] + [_encode(a) for a in args]


def run_fanfetch(*args, env=None, timeout=30):
    """Runs the binary with `args` (str or bytes each) and returns its Result.

    `env` adds to (or, with a value of None, removes from) a copy of the current
    environment, from which any proxy setting has been removed.
    """
    proc = subprocess.run(_argv(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=_environment(env), timeout=timeout)
    return Result(tuple(args), proc.stdout, proc.stderr, proc.returncode)


def run_measured(*args, env=None, timeout=30):
    """Like run_fanfetch, and also returns the run's peak resident set size in bytes, as GNU
    time reports it. (The rusage of a child forked from this interpreter would count the
    interpreter's own memory from before the exec.)"""
    with tempfile.NamedTemporaryFile() as report:
        argv = [b"/usr/bin/time", b"-o", os.fsencode(report.name), b"-f", b"%M"] + _argv(args)
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=_environment(env), timeout=timeout)
        kib = int(report.read().split()[-1])
    return Result(tuple(args), proc.stdout, proc.stderr, proc.returncode), kib * 1024


_NOT_THE_PROGRAMS = []


def rss_not_the_programs():
    """Bytes of a run's peak RSS that are not the program's own: under wine, wine's (its
    loader and DLLs, about 22 MiB, measured as a run without URLs); 0 for the Linux binary."""
    if not WINDOWS:
        return 0
    if not _NOT_THE_PROGRAMS:
        _NOT_THE_PROGRAMS.append(run_measured()[1])
    return _NOT_THE_PROGRAMS[0]


def sanitized():
    """Whether the binary was built with a sanitizer, whose shadow memory swamps its own."""
    data = binary_path().read_bytes()
    return b"__asan_init" in data or b"__tsan_init" in data


def assert_clean_run(res, n_urls):
    """Checks what holds for every run: exit 0, nothing on stderr, LF-only output,
    one line per URL then the elapsed line, which is at least every task's seconds."""
    info = res.describe()
    assert res.returncode == 0, info
    assert res.stderr == b"", info
    assert b"\r" not in res.stdout, info
    assert res.stdout.endswith(b"\n"), info
    assert len(res.lines) == n_urls + 1, info
    elapsed = res.elapsed
    for line in res.results:
        m = SUCCESS_RE.match(line)
        if m:
            assert float(m.group(1)) <= elapsed, info
    return res


def fetch(*args, env=None, timeout=30):
    """Runs the binary and applies assert_clean_run."""
    return assert_clean_run(run_fanfetch(*args, env=env, timeout=timeout), len(args))


def success_line(line):
    """Splits a success line into (secs, count, url), or fails the test."""
    m = SUCCESS_RE.match(line)
    assert m, f"not a success line: {line!r}"
    return float(m.group(1)), m.group(2), m.group(3)


def assert_success(line, nbytes, url):
    """Checks one success line: two-decimal seconds, the count in a 7-wide field, the URL."""
    secs, count, shown = success_line(line)
    assert (count, shown) == (f"{nbytes:>7}", url), f"line: {line!r}"
    return secs


def fetch_one(url, env=None, timeout=30):
    """Fetches one URL and returns its result line."""
    return fetch(url, env=env, timeout=timeout).results[0]

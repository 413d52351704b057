#!/usr/bin/python3
"""Benchmarks fanfetch against curl on loopback: wall time (hyperfine) and peak memory (GNU time)
for the same URLs from a local nginx. See bench/README.md.

  bench/run.sh [--quick] [--runs N] [--serve] [SCENARIO...]

  SCENARIO   1k     1,000 small files, distinct paths
             10k    10,000 small files, distinct paths
             100k   100,000 URLs in one run: the 10,000 small files, each with ?q=0 ... ?q=9
             gzip   one body of 1 GiB decoded, sent gzip-encoded
             big2g  one plain body of 2 GiB over HTTP/1.1 (nginx's sendfile); GB/s and CPU
             https1 200 small files over HTTPS, HTTP/1.1 only (the server offers no h2);
                    wget2 as a second peer, and again with OPENSSL_CONF=/dev/null
             https1k  1,000 such URLs to the same server
             https1k-once  the same 1,000 from a server that closes each connection after
                      one answer (1,000 TLS handshakes)
             https1-50ms, https1k-50ms  the same 200 and 1,000 through a relay of 50 ms of
                    round trip
             h2-10k 10,000 small files over HTTPS, HTTP/2, to one server; h2load on one
                    connection as the floor
             h2-1k-50ms  1,000 of them through the relay at 50 ms
             onehost  the seven above: many URLs to one host (CPU time per URL; both TLS
                    settings for every OpenSSL client)
             h2     200 small files over HTTPS, HTTP/2 (one connection is enough)
             h2big  one plain body of 1 GiB over HTTPS, HTTP/2
             h2rot  5,000 small files over HTTPS, HTTP/2, from a server with nginx's stock
                    keepalive_requests (1,000): it ends each connection after 1,000 requests
             longlink  one 256 MiB body over HTTP/2 and over HTTP/1.1 (both HTTPS) through a
                    relay that delays each way, at 0, 20 and 100 ms of round trip
             longlink200  200 HTTP/2 URLs of 1 MiB each at 50 ms of round trip
             h2hosts  one small file from each of 50 HTTP/2 origins at 100 ms of round trip
             wait1s 1,000 small files from a server that answers each after 1 s: all
                    fetches wait at once (wall time, memory per waiting fetch)
             dns    1,000 distinct host names, each answered 300 ms after it is asked, in a
                    private network namespace (root; bench/dns.py)
             dnsnever  1,000 distinct host names, the first 600 never answered and the
                    others in 300 ms (root; bench/dns_never.py); curl runs once beside it
             h2-loss1  200 small files over HTTP/2 through the lossy link (root;
                    bench/lossy_link.py): 50 ms of round trip, 1% of packets lost each way
             h2-loss5  the same at 5%
             h2-jitter  the same 200 at 25-100 ms of round trip (random per packet), no loss
             h2-proxy-loss1  the same 200 through tinyproxy beside nginx (CONNECT), the link
                    at 50 ms and 1% between client and proxy
                    (each of these four with its clean row: 50 ms, no loss)
             h2-1k-50ms-link, https1-50ms-link, https1k-50ms-link  h2-1k-50ms, https1-50ms
                    and https1k-50ms through the lossy link at 50 ms without loss, where the
                    client's kernel sees the round trip
             link   the seven above
             all    all of them (the default)
  --quick    fewer hyperfine runs (a smoke run, not figures to quote)
  --runs N   hyperfine runs per command (default 10; 5 for gzip, big2g, h2big, wait1s and the
             longlinks; --quick: 3)
  --serve    only start nginx with the data, write URL lists and wait (for profiling by
             hand); Ctrl-C or SIGTERM stops it

Environment:
  FANFETCH    binary to measure (default build/default/fanfetch, built or brought up to date)
  OUT         where results go (default bench/out/DATE, not tracked)
  BENCH_CACHE generated files (default ${XDG_CACHE_HOME:-~/.cache}/fanfetch-bench)
  BUILD_JOBS  parallel build jobs (default 2)
  LINK_CONGESTION  TCP congestion control in the lossy link's namespaces (default: the
              kernel's; e.g. cubic)
"""

import datetime
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

from console import Failed, log
import data
import limits
from measure import Measurer
import report
from scenarios import SCENARIOS, url_lists
import servers

ROOT = Path(__file__).resolve().parent.parent
ALL = ("1k", "10k", "100k", "gzip", "big2g", "https1", "https1k", "https1k-once", "https1-50ms",
       "https1k-50ms", "h2-10k", "h2-1k-50ms", "h2", "h2big", "h2rot", "longlink",
       "longlink200", "h2hosts", "wait1s", "dns", "dnsnever", "h2-loss1", "h2-loss5",
       "h2-jitter", "h2-proxy-loss1", "h2-1k-50ms-link", "https1-50ms-link",
       "https1k-50ms-link")
# Many URLs to one host.
ONE_HOST = ("https1", "https1k", "https1k-once", "https1-50ms", "https1k-50ms", "h2-10k",
            "h2-1k-50ms")
# Through the lossy link (root).
LINK = ("h2-loss1", "h2-loss5", "h2-jitter", "h2-proxy-loss1", "h2-1k-50ms-link",
        "https1-50ms-link", "https1k-50ms-link")


class Options:
    def __init__(self, argv):
        self.quick = False
        self.serve = False
        self.runs = None
        self.chosen = []
        args = list(argv)
        while args:
            a = args.pop(0)
            if a == "--quick":
                self.quick = True
            elif a == "--serve":
                self.serve = True
            elif a == "--runs" or a.startswith("--runs="):
                value = a[len("--runs="):] if "=" in a else (args.pop(0) if args else "")
                if not value.isdigit() or int(value) < 1:
                    _usage_error("--runs needs a number")
                self.runs = int(value)
            elif a in ("-h", "--help"):
                print(__doc__, end="")
                sys.exit(0)
            elif a.startswith("-"):
                _usage_error(f"unknown option {a}")
            elif a == "all":
                self.chosen += ALL
            elif a == "onehost":
                self.chosen += ONE_HOST
            elif a == "link":
                self.chosen += LINK
            elif a in ALL:
                self.chosen.append(a)
            else:
                _usage_error(f"unknown scenario '{a}' (known: {' '.join(ALL)} onehost link all)")
        self.chosen = self.chosen or list(ALL)
        if self.quick and self.runs is None:
            self.runs = 3


def _usage_error(msg):
    print(f"bench: {msg}", file=sys.stderr)
    sys.exit(2)


def need_tools():
    for tool in ("hyperfine", "/usr/bin/time", servers.NGINX, "curl", "gzip", "h2load", "wget2"):
        if not shutil.which(tool):
            raise Failed(f"{tool} is missing: run scripts/install-deps.sh")


def build_fanfetch():
    """The binary to measure and a word on where it came from."""
    given = os.environ.get("FANFETCH")
    if given:
        if not os.access(given, os.X_OK):
            raise Failed(f"FANFETCH={given} is not executable")
        return Path(given), f"{given} (given by FANFETCH)"
    binary = ROOT / "build" / "default" / "fanfetch"
    log(f"building {binary} (up to date is a no-op)")
    jobs = os.environ.get("BUILD_JOBS", "2")
    quiet = {"cwd": ROOT, "stdout": subprocess.DEVNULL}
    if not (ROOT / "build" / "default" / "build.ninja").exists():
        if subprocess.run(["cmake", "--preset", "default"], **quiet).returncode != 0:
            raise Failed("building fanfetch failed")
    if subprocess.run(["cmake", "--build", "--preset", "default", "--target", "fanfetch", "-j",
                       jobs], **quiet).returncode != 0:
        raise Failed("building fanfetch failed")
    git = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    origin = f"built from {git.stdout.strip() or '?'}"
    if subprocess.run(["git", "-C", str(ROOT), "diff", "--quiet", "HEAD", "--", "src"],
                      stderr=subprocess.DEVNULL).returncode != 0:
        origin += " with uncommitted changes in src/"
    return binary, origin


def make_data(d, chosen, serve):
    """Generates (once) what the chosen scenarios serve."""
    d.make_small_files()
    if "gzip" in chosen:
        d.make_gzip_file()
    if "h2big" in chosen or serve:
        d.make_big_file()
    if any(s.startswith("longlink") for s in chosen):
        d.make_long_files()
    if "big2g" in chosen:
        d.make_big2g_file()


def machine_lines(cmdline, origin):
    def first_line(cmd):
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return p.stdout.splitlines()[0] if p.stdout else "?"

    free = subprocess.run(["free", "-g"], stdout=subprocess.PIPE, text=True).stdout
    mem = next((l.split()[1] for l in free.splitlines() if l.startswith("Mem:")), "?")
    return [
        f"date: {datetime.datetime.now().astimezone().isoformat(timespec='seconds')}",
        f"command: {cmdline}",
        f"machine: {os.cpu_count()} cores, {mem} GiB, kernel {os.uname().release}",
        f"fanfetch: {origin}",
        "curl: " + " ".join(first_line(["curl", "--version"]).split()[:2]),
        "wget2: " + first_line(["wget2", "--version"]).split(" - ")[0],
        "h2load: " + first_line(["h2load", "--version"]).split(": ", 1)[-1],
        "nginx: " + first_line([servers.NGINX, "-v"]).split(": ", 1)[-1],
        "hyperfine: " + first_line(["hyperfine", "--version"]).split()[-1],
    ]


class Bench:
    """What the scenarios measure with: the measurer, the nginx and the CA file."""

    def __init__(self, m, nginx, ca):
        self.m, self.nginx, self.ca = m, nginx, ca
        self.measured = set()  # rows that several scenarios share, once measured


def serve(out, nginx, ca):
    out.mkdir(parents=True, exist_ok=True)
    for name, urls in url_lists(nginx).items():
        (out / f"{name}.txt").write_text("".join(u + "\n" for u in urls))
    shutil.copy(ca, out / "ca.pem")
    log(f"serving on 127.0.0.1:{nginx.port}; URL lists in {out} "
        f"({' '.join(f'{n}.txt' for n in url_lists(nginx))}); the CA for SSL_CERT_FILE / "
        f"--cacert is {out}/ca.pem (valid for this run only); Ctrl-C stops")
    nginx.proc.wait()


def run(opts, cmdline, work, lim):
    need_tools()
    fanfetch, origin = build_fanfetch()
    lim.raise_all(data.SMALL_FILES + 100)
    cache = Path(os.environ.get("BENCH_CACHE") or Path(
        os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "fanfetch-bench")
    out = Path(os.environ.get("OUT") or ROOT / "bench" / "out" /
               datetime.datetime.now().strftime("%Y%m%d-%H%M%S"))
    out.mkdir(parents=True, exist_ok=True)
    cache.mkdir(parents=True, exist_ok=True)
    d = data.Data(cache)
    make_data(d, opts.chosen, opts.serve)

    ca, cert, key = servers.make_certificate(work)
    os.environ["SSL_CERT_FILE"] = str(ca)
    nginx = servers.BenchNginx(work, d, cert, key, limits.open_files_hard())
    try:
        nginx.start()
        nginx.check_versions(ca)
        if opts.serve:
            serve(out, nginx, ca)
            return
        m = Measurer(fanfetch, out, work, opts.runs, 1 if opts.quick else 3)
        head = machine_lines(cmdline, origin)
        (out / "machine.txt").write_text("\n".join(head) + "\n")
        rows = []
        b = Bench(m, nginx, ca)
        for s in opts.chosen:
            rows += SCENARIOS[s](b)
        text = "\n".join(head) + "\n\n" + report.build(rows)
        (out / "report.md").write_text(text)
        sys.stdout.write(text)
        log(f"results in {out}")
    finally:
        nginx.stop()


def _stop(signum, _frame):
    raise KeyboardInterrupt


def main(argv):
    opts = Options(argv)
    cmdline = " ".join(["bench/run.sh", *argv])
    # SIGTERM ends the run as Ctrl-C does: through the same clean-up.
    signal.signal(signal.SIGTERM, _stop)
    work = Path(tempfile.mkdtemp(prefix="fanfetch-bench."))
    lim = limits.Limits()
    try:
        run(opts, cmdline, work, lim)
        return 0
    except Failed as e:
        print(f"\nbench: FAILED: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    finally:
        # A second signal must not cut the clean-up short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        lim.restore()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

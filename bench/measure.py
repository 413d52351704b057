"""Measuring one scenario: fanfetch and curl on the same URLs.

For each scenario, in this order:
  1. curl once with -w: every transfer must be 200 (over the HTTP version the scenario is
     named for, when it is named for one); the log says how many connections curl opened.
  2. Peak RSS with GNU time (`/usr/bin/time -f %M`), each tool started directly with its
     arguments: the median of 3 runs (1 with --quick). fanfetch's output of that run is checked.
  3. hyperfine over both tools (`-N`, 1 warm-up). hyperfine takes one command string, and
     thousands of URLs would pass the kernel's 128 KiB limit on one argument, so each tool runs
     through a wrapper that execs it; fanfetch's wrapper keeps each run's output, and every one
     is checked afterwards (check_output.py).
For the scenarios of many small files, h2load (nghttp2's load generator, `--h1`, 300
connections kept alive, the same URL list) runs in the same hyperfine run as a reference: not
a fetcher (it prints no line per URL and keeps no order), but the floor of what this machine
and nginx allow, against which fanfetch's time is also reported. It is checked once before:
every request must succeed with a 2xx.
"""

import json
import math
import os
import resource
import shlex
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import check_output
from console import Failed, log
from report import Row

CURL_PARALLEL = ("--parallel", "--parallel-immediate", "--parallel-max", "300")
# The reference's connections: as many as curl keeps transfers in flight.
H2LOAD_CLIENTS = 300


def run_child(cmd, **kw):
    """subprocess.run in a process group of its own, which is ended (hyperfine and the tool it
    runs, GNU time and its command) when this process is interrupted or stopped: a plain
    subprocess.run would kill only the direct child and leave the tool running.

    A process group, not a session: with the kernel's scheduler autogroups, a new session
    would be scheduled as a group of its own against nginx's, which changed the split of the
    two cores between client and server (10k's peak RSS went from a steady 22 MiB to 22-39)."""
    proc = subprocess.Popen(cmd, process_group=0, **kw)
    try:
        proc.wait()
    except BaseException:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()
        raise
    return proc


def write_wrappers(directory, urls_file, fanfetch, runs_dir, curl_cmd, stack_kib=None):
    """fanfetch.sh and curl.sh in `directory`, for hyperfine: fanfetch.sh runs fanfetch with
    the URLs of `urls_file` as arguments (with a stack limit of `stack_kib` when given) and
    keeps its output in `runs_dir`; curl.sh execs `curl_cmd`. Returns both paths."""
    directory = Path(directory)
    q = shlex.quote
    stack = f"ulimit -s {stack_kib}\n" if stack_kib else ""
    fanfetch_sh = directory / "fanfetch.sh"
    fanfetch_sh.write_text(
        f"#!/bin/bash\n{stack}mapfile -t urls <{q(str(urls_file))}\n"
        f"exec {q(str(fanfetch))} \"${{urls[@]}}\" >{q(str(runs_dir))}/fanfetch.$$.out\n")
    curl_sh = directory / "curl.sh"
    curl_sh.write_text("#!/bin/bash\nexec %s\n" % shlex.join(curl_cmd))
    for p in (fanfetch_sh, curl_sh):
        p.chmod(0o755)
    return fanfetch_sh, curl_sh


def h2load_command(urls_file, count):
    """The reference: h2load over HTTP/1.1 with H2LOAD_CLIENTS connections, `count` requests
    over the URLs of `urls_file` (each connection takes them in the file's order)."""
    return ["h2load", "--h1", "-n", str(count), "-c", str(min(H2LOAD_CLIENTS, count)),
            "-i", str(urls_file)]


def h2load_faults(text, count):
    """What is wrong in h2load's output for `count` requests: nothing when every one was done,
    succeeded and was answered 2xx."""
    want = [f"requests: {count} total, {count} started, {count} done, {count} succeeded, "
            "0 failed, 0 errored, 0 timeout", f"status codes: {count} 2xx, 0 3xx, 0 4xx, 0 5xx"]
    lines = [l.strip() for l in text.splitlines()]
    return [w for w in want if w not in lines]


def curl_config(urls):
    """curl's -K file: a "url" and an "output = /dev/null" line per URL, i.e. -o /dev/null for
    each (on the command line, -o would only apply to the first URL)."""
    return "".join(f'url = "{u}"\noutput = "/dev/null"\n' for u in urls)


def stack_kib_for(urls):
    """A stack limit under which `urls` fit into one argument vector, or None when the usual
    8 MiB does. Linux allows arguments and environment a quarter of the stack limit (at most
    6 MiB), counting each string with its NUL and a pointer to it."""
    need = sum(len(u.encode()) + 1 + 8 for u in urls)
    need += sum(len(k) + len(v) + 2 + 8 for k, v in os.environ.items())
    if need > 6 << 20:
        raise Failed(f"{len(urls)} URLs take {need} bytes of arguments: more than Linux's 6 MiB")
    kib = math.ceil(need * 4 * 1.25 / (1 << 20)) * 1024  # a quarter of it, with room to spare
    return kib if kib > 8192 else None


class Measurer:
    """Runs the measurements. `runs`: hyperfine runs per tool (None: the scenario's default);
    `rss_runs`: GNU time runs per tool."""

    def __init__(self, fanfetch, out, work, runs, rss_runs):
        self.fanfetch = Path(fanfetch).absolute()  # wrappers may run in another directory
        self.out = Path(out)
        self.work = Path(work)
        self.runs = runs
        self.rss_runs = rss_runs

    def peak_kib(self, cmd, stdout, stack_kib=None):
        """Runs cmd once with its output to `stdout`; returns its peak RSS in KiB."""
        report = self.work / "time.txt"
        err = self.work / "peak.err"

        def raise_stack():
            limit = stack_kib * 1024
            resource.setrlimit(resource.RLIMIT_STACK, (limit, max(limit, resource.getrlimit(
                resource.RLIMIT_STACK)[1])))

        with open(stdout, "wb") as o, open(err, "wb") as e:
            p = run_child(["/usr/bin/time", "-f", "%M", "-o", str(report), *map(str, cmd)],
                          stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                          preexec_fn=raise_stack if stack_kib else None)
        if p.returncode != 0:
            tail = "\n".join(err.read_text(errors="replace").splitlines()[-3:])
            raise Failed(f"{shlex.join(map(str, cmd[:4]))}... failed: {tail}")
        return int(report.read_text().split()[-1])

    def median_peak_kib(self, n, cmd, stack_kib=None):
        """The median of n peak-RSS runs; the last run's output is in work/peak.out."""
        vals = sorted(self.peak_kib(cmd, self.work / "peak.out", stack_kib) for _ in range(n))
        return vals[(len(vals) - 1) // 2]

    def compare(self, label, urls, size, curl_args, *, default_runs, want_http_version=None,
                stack_kib=None, throughput=False, reference=False):
        """Both tools on `urls`, each body `size` bytes; returns the fanfetch and curl rows.
        `throughput` adds the body bytes and the CPU times to the rows; `reference` adds
        h2load to the hyperfine run and its row (time only) to the rows."""
        d = self.out / label
        runs_dir = d / "runs"
        shutil.rmtree(runs_dir, ignore_errors=True)
        runs_dir.mkdir(parents=True)
        wd = self.work / label
        wd.mkdir(parents=True, exist_ok=True)
        urls_file = wd / "urls.txt"
        urls_file.write_text("".join(u + "\n" for u in urls))
        curlrc = wd / "curlrc"
        curlrc.write_text(curl_config(urls))
        curl_cmd = ["curl", *curl_args, "-s", "-K", str(curlrc)]
        (d / "curl-command.txt").write_text(" ".join(curl_cmd) + "\n")
        fanfetch_sh, curl_sh = write_wrappers(wd, urls_file, self.fanfetch, runs_dir, curl_cmd,
                                              stack_kib)

        # Correctness before speed.
        self._check_curl(label, d, curl_cmd, len(urls), want_http_version)
        commands = ["-n", "fanfetch", str(fanfetch_sh), "-n", "curl", str(curl_sh)]
        if reference:
            h2load_sh = wd / "h2load.sh"
            h2load_cmd = h2load_command(urls_file, len(urls))
            h2load_sh.write_text("#!/bin/bash\nexec %s\n" % shlex.join(h2load_cmd))
            h2load_sh.chmod(0o755)
            self._check_h2load(label, d, h2load_cmd, len(urls))
            commands += ["-n", "h2load", str(h2load_sh)]

        log(f"{label}: peak RSS, median of {self.rss_runs} runs each")
        rss_f = self.median_peak_kib(self.rss_runs, [self.fanfetch, *urls], stack_kib)
        shutil.copy(self.work / "peak.out", d / "fanfetch.out")
        self.check_output(urls, size, [d / "fanfetch.out"],
                           f"{label}: fanfetch printed error lines or wrong results "
                           f"(see {d}/fanfetch.out)")
        rss_c = self.median_peak_kib(self.rss_runs, curl_cmd)

        r = self.runs or default_runs
        log(f"{label}: hyperfine, {len(urls)} URLs, 1 warm-up and {r} runs per tool")
        p = run_child(["hyperfine", "-N", "--warmup", "1", "--runs", str(r), "--style", "basic",
                       "--export-json", str(d / "hyperfine.json"), *commands],
                      stdin=subprocess.DEVNULL, stdout=sys.stderr)
        if p.returncode != 0:
            raise Failed(f"{label}: hyperfine failed (a command exited non-zero)")
        outputs = sorted(runs_dir.glob("fanfetch.*.out"))
        log(f"{label}: checking fanfetch's output of all {len(outputs)} hyperfine runs")
        self.check_output(urls, size, outputs,
                           f"{label}: fanfetch printed error lines or wrong results in a timed "
                           f"run (see {runs_dir})")
        return hyperfine_rows(label, d / "hyperfine.json", {"fanfetch": rss_f, "curl": rss_c},
                              size * len(urls) if throughput else None)

    def _check_h2load(self, label, d, cmd, count):
        """Every one of the reference's requests must succeed with a 2xx."""
        (d / "h2load-command.txt").write_text(shlex.join(cmd) + "\n")
        with open(d / "h2load-check.txt", "wb") as o:
            p = run_child(cmd, stdin=subprocess.DEVNULL, stdout=o, stderr=subprocess.STDOUT)
        faults = h2load_faults((d / "h2load-check.txt").read_text(errors="replace"), count)
        if p.returncode != 0 or faults:
            raise Failed(f"{label}: h2load's requests did not all succeed (see "
                         f"{d}/h2load-check.txt)")
        log(f"{label}: h2load, the reference, kept {min(H2LOAD_CLIENTS, count)} connections "
            f"for {count} requests")

    def _check_curl(self, label, d, curl_cmd, count, want):
        """Every curl transfer must be 200, over HTTP/`want` when given."""
        with open(d / "curl-check.txt", "wb") as o, open(d / "curl-check.err", "wb") as e:
            p = run_child([*curl_cmd, "-w", "%{http_code} %{size_download} %{http_version} "
                           "%{num_connects}\n"], stdin=subprocess.DEVNULL, stdout=o, stderr=e)
        if p.returncode != 0:
            raise Failed(f"{label}: curl failed (see {d}/curl-check.err)")
        lines = [l.split() for l in (d / "curl-check.txt").read_text().splitlines()]
        bad = [" ".join(l) for l in lines if l[0] != "200" or (want and l[2] != want)]
        if bad or len(lines) != count:
            over = f" over HTTP/{want}" if want else ""
            raise Failed(f"{label}: curl's transfers did not all succeed{over}, first: "
                         + "\n".join(bad[:3]))
        log(f"{label}: curl opened {sum(int(l[3]) for l in lines)} connections for {count} "
            "transfers")

    @staticmethod
    def check_output(urls, size, paths, failure):
        """Stops the run unless every output in `paths` passes check_output.py."""
        faults = list(check_output.check(set(urls), size, paths))
        for f in faults:
            print(f, file=sys.stderr)
        if faults:
            raise Failed(failure)


def hyperfine_rows(label, json_path, peak_kib, nbytes=None):
    """The report's rows from hyperfine's JSON: one per tool, with its peak RSS from
    `peak_kib` (tool name -> KiB; None for a tool not measured, the reference); `nbytes`,
    when given, is what one run transferred."""
    rows = []
    for r in json.loads(Path(json_path).read_text())["results"]:
        tool = r["command"]
        extra = {"nbytes": nbytes, "user": r["user"], "system": r["system"]} if nbytes else {}
        rows.append(Row(label, tool, r["mean"], r["stddev"] or 0, r["min"], peak_kib.get(tool),
                        **extra))
    return rows

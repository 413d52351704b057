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
every request must succeed with a 2xx. For one host over HTTP/2, h2load runs instead on one
connection with as many streams at once as nginx allows: the floor of one multiplexed client.

wget2 (GnuTLS, not OpenSSL) joins as a second peer where a scenario asks for it: the URL list in
one process, WGET2_THREADS downloads at once (curl's --parallel-max), keep-alive, bodies to
/dev/null and no state files. Its exit status does not say that every URL was fetched (a URL it
gave up on reads status 0 in its own statistics, and it still exits 0), so it is checked once
before, with its per-URL and per-connection statistics: every URL once, 200, the body's size,
every connection over the scenario's HTTP version.

`env` (OPENSSL_CONF=/dev/null, for OpenSSL's stock settings) reaches every tool of a scenario,
in its checks, its runs for memory and CPU and its timed runs; nginx keeps the run's own
environment.
`per_url` scenarios also take each tool's CPU time (user + sys) from the runs of step 2, as many
of them as the timed runs, and report medians with a CPU time per URL.
"""

import csv
import io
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
# The floor over one HTTP/2 connection: nginx's http2_max_concurrent_streams (its default).
H2LOAD_STREAMS = 128
# wget2's downloads at once: as many as curl's transfers in flight.
WGET2_THREADS = 300
# wget2's statistics name the HTTP version of a connection by number.
WGET2_HTTP_VERSIONS = {"0": "1.1", "1": "2"}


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


def exports(env):
    """The lines of a wrapper that give its tool `env`."""
    return "".join(f"export {k}={shlex.quote(v)}\n" for k, v in (env or {}).items())


def write_wrappers(directory, urls_file, fanfetch, runs_dir, curl_cmd, stack_kib=None, env=None):
    """fanfetch.sh and curl.sh in `directory`, for hyperfine: fanfetch.sh runs fanfetch with
    the URLs of `urls_file` as arguments (with a stack limit of `stack_kib` when given) and
    keeps its output in `runs_dir`; curl.sh execs `curl_cmd`. Both run with `env` added.
    Returns both paths."""
    directory = Path(directory)
    q = shlex.quote
    stack = f"ulimit -s {stack_kib}\n" if stack_kib else ""
    fanfetch_sh = directory / "fanfetch.sh"
    fanfetch_sh.write_text(
        f"#!/bin/bash\n{exports(env)}{stack}mapfile -t urls <{q(str(urls_file))}\n"
        f"exec {q(str(fanfetch))} \"${{urls[@]}}\" >{q(str(runs_dir))}/fanfetch.$$.out\n")
    curl_sh = write_wrapper(directory / "curl.sh", curl_cmd, env)
    fanfetch_sh.chmod(0o755)
    return fanfetch_sh, curl_sh


def write_wrapper(path, cmd, env=None):
    """A script at `path` that execs `cmd` with `env` added; returns the path."""
    path = Path(path)
    path.write_text("#!/bin/bash\n%sexec %s\n" % (exports(env), shlex.join(map(str, cmd))))
    path.chmod(0o755)
    return path


def h2load_command(urls_file, count, kind="h1"):
    """The reference, `count` requests over the URLs of `urls_file` (each connection takes
    them in the file's order): "h1", HTTP/1.1 with H2LOAD_CLIENTS connections; "h2", HTTP/2
    (https, by ALPN) on one connection with H2LOAD_STREAMS streams at once."""
    if kind == "h2":
        return ["h2load", "-n", str(count), "-c", "1", "-m", str(H2LOAD_STREAMS),
                "-i", str(urls_file)]
    return ["h2load", "--h1", "-n", str(count), "-c", str(min(H2LOAD_CLIENTS, count)),
            "-i", str(urls_file)]


def h2load_faults(text, count, kind="h1"):
    """What is wrong in h2load's output for `count` requests: nothing when every one was done,
    succeeded and was answered 2xx (over HTTP/2 for kind "h2")."""
    want = [f"requests: {count} total, {count} started, {count} done, {count} succeeded, "
            "0 failed, 0 errored, 0 timeout", f"status codes: {count} 2xx, 0 3xx, 0 4xx, 0 5xx"]
    if kind == "h2":
        want.append("Application protocol: h2")
    lines = [l.strip() for l in text.splitlines()]
    return [w for w in want if w not in lines]


def wget2_command(urls_file, ca, http2):
    """wget2 on the URLs of `urls_file`: WGET2_THREADS downloads at once over kept-alive
    connections, HTTP/2 by ALPN when `http2`, every body to /dev/null, and neither a
    configuration file read nor a state file (HSTS, HPKP, OCSP) written."""
    return ["wget2", "--no-config", "--quiet", "-O", "/dev/null", "--no-hsts", "--no-hpkp",
            "--no-ocsp", f"--max-threads={WGET2_THREADS}", f"--http2={'on' if http2 else 'off'}",
            f"--ca-certificate={ca}", "-i", str(urls_file)]


def wget2_faults(site_csv, tls_csv, urls, size, want):
    """What is wrong in wget2's statistics of one run (the texts of --stats-site=csv and
    --stats-tls=csv): nothing when every URL of `urls` was fetched once, with status 200 and a
    body of `size` bytes, and every connection spoke HTTP/`want` (when given)."""
    faults = []
    sites = list(csv.DictReader(io.StringIO(site_csv)))
    seen = [r["URL"] for r in sites]
    if sorted(seen) != sorted(urls):
        missing = set(urls) - set(seen)
        faults.append(f"{len(seen)} URLs fetched for {len(urls)}, {len(missing)} missing"
                      + (f", first: {sorted(missing)[0]}" if missing else ""))
    bad = [r for r in sites if r["Status"] != "200" or int(r["Size"] or -1) != size]
    if bad:
        faults.append(f"{len(bad)} not 200 with {size} bytes, first: {bad[0]['URL']} status "
                      f"{bad[0]['Status']}, {bad[0]['Size']} bytes")
    conns = list(csv.DictReader(io.StringIO(tls_csv)))
    versions = {WGET2_HTTP_VERSIONS.get(c["HTTPVersion"], c["HTTPVersion"]) for c in conns}
    if not conns:
        faults.append("no TLS connection in its statistics")
    elif want and versions != {want}:
        faults.append(f"connections over HTTP/{', '.join(sorted(versions))}, not {want}")
    return faults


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
    `rss_runs`: runs per tool for peak RSS."""

    def __init__(self, fanfetch, out, work, runs, rss_runs):
        self.fanfetch = Path(fanfetch).absolute()  # wrappers may run in another directory
        self.out = Path(out)
        self.work = Path(work)
        self.runs = runs
        self.rss_runs = rss_runs

    def peak_kib(self, cmd, stdout, stack_kib=None):
        """Runs cmd once with its output to `stdout`; returns its peak RSS in KiB."""
        return self.usage(cmd, stdout, stack_kib)[0]

    def usage(self, cmd, stdout, stack_kib=None, env=None):
        """Runs cmd once (with `env` added) with its output to `stdout`; returns its peak RSS
        in KiB and its CPU time, user + sys, in seconds. The peak is GNU time's %M. The CPU
        time is the kernel's account of GNU time and the tool it waited for (wait4), in
        microseconds where GNU time prints hundredths of a second, too coarse for runs of
        20 ms; it counts GNU time's own start too (1.3-1.6 ms when it runs `true`). A peak
        from wait4 would not do: a process's peak survives its exec, so a child forked from
        this Python process would report at least this process's 13 MiB."""
        report = self.work / "time.txt"
        err = self.work / "peak.err"

        def raise_stack():
            limit = stack_kib * 1024
            resource.setrlimit(resource.RLIMIT_STACK, (limit, max(limit, resource.getrlimit(
                resource.RLIMIT_STACK)[1])))

        with open(stdout, "wb") as o, open(err, "wb") as e:
            proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", str(report),
                                     *map(str, cmd)], process_group=0,
                                    stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                                    preexec_fn=raise_stack if stack_kib else None,
                                    env={**os.environ, **env} if env else None)
            try:
                _, status, ru = os.wait4(proc.pid, 0)
            except BaseException:  # as run_child: the tool must not outlive the run
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait()
                raise
            proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            tail = "\n".join(err.read_text(errors="replace").splitlines()[-3:])
            raise Failed(f"{shlex.join(map(str, cmd[:4]))}... failed (status "
                         f"{proc.returncode}): {tail}")
        return int(report.read_text().split()[-1]), ru.ru_utime + ru.ru_stime

    def median_peak_kib(self, n, cmd, stack_kib=None):
        """The median of n peak-RSS runs; the last run's output is in work/peak.out."""
        return self.median_usage(n, cmd, stack_kib)[0]

    def median_usage(self, n, cmd, stack_kib=None, env=None):
        """The medians of n runs' peak RSS (KiB) and CPU time (s); the last run's output is in
        work/peak.out."""
        runs = [self.usage(cmd, self.work / "peak.out", stack_kib, env) for _ in range(n)]
        return tuple(median(sorted(v)) for v in zip(*runs))

    def compare(self, label, urls, size, curl_args, *, default_runs, want_http_version=None,
                stack_kib=None, throughput=False, reference=False, wget2=False, env=None,
                per_url=False, ssl=None):
        """Both tools on `urls`, each body `size` bytes; returns the fanfetch and curl rows.
        `throughput` adds the body bytes and the CPU times to the rows; `reference` adds
        h2load to the hyperfine run and its row (time only) to the rows: True or "h1" over
        HTTP/1.1 with many connections, "h2" over one HTTP/2 connection. `wget2` adds wget2
        (over `want_http_version`) as a peer, `env` goes to every tool, `per_url` adds medians
        of wall and CPU time and the URL count to the rows, and `ssl` names the TLS settings
        in them."""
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
        (d / "curl-command.txt").write_text(exports(env) + " ".join(curl_cmd) + "\n")
        fanfetch_sh, curl_sh = write_wrappers(wd, urls_file, self.fanfetch, runs_dir, curl_cmd,
                                              stack_kib, env)

        # Correctness before speed.
        self._check_curl(label, d, curl_cmd, len(urls), want_http_version, env)
        commands = ["-n", "fanfetch", str(fanfetch_sh), "-n", "curl", str(curl_sh)]
        peers = {"curl": curl_cmd}
        if wget2:
            wget2_cmd = wget2_command(urls_file, os.environ["SSL_CERT_FILE"],
                                      want_http_version == "2")
            self._check_wget2(label, d, wget2_cmd, urls, size, want_http_version, env)
            commands += ["-n", "wget2", str(write_wrapper(wd / "wget2.sh", wget2_cmd, env))]
            peers["wget2"] = wget2_cmd
        if reference:
            kind = "h1" if reference is True else reference
            h2load_cmd = h2load_command(urls_file, len(urls), kind)
            self._check_h2load(label, d, h2load_cmd, len(urls), kind, env)
            commands += ["-n", "h2load", str(write_wrapper(wd / "h2load.sh", h2load_cmd, env))]
            if per_url:
                peers["h2load"] = h2load_cmd

        r = self.runs or default_runs
        # Per URL, CPU time is taken from these runs: as many as the timed ones.
        n = max(self.rss_runs, r) if per_url else self.rss_runs
        log(f"{label}: peak RSS{' and CPU time' if per_url else ''}, median of {n} runs each")
        usage = {"fanfetch": self.median_usage(n, [self.fanfetch, *urls], stack_kib, env)}
        shutil.copy(self.work / "peak.out", d / "fanfetch.out")
        self.check_output(urls, size, [d / "fanfetch.out"],
                           f"{label}: fanfetch printed error lines or wrong results "
                           f"(see {d}/fanfetch.out)")
        for tool, cmd in peers.items():
            usage[tool] = self.median_usage(n, cmd, env=env)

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
        rows = hyperfine_rows(label, d / "hyperfine.json",
                              {tool: kib for tool, (kib, _) in usage.items()},
                              size * len(urls) if throughput else None)
        for row in rows:
            row.ssl = ssl
            if per_url:
                row.urls = len(urls)
                row.cpu = usage[row.tool][1] if row.tool in usage else None
        return rows

    def _check_h2load(self, label, d, cmd, count, kind, env):
        """Every one of the reference's requests must succeed with a 2xx."""
        (d / "h2load-command.txt").write_text(exports(env) + shlex.join(cmd) + "\n")
        with open(d / "h2load-check.txt", "wb") as o:
            p = run_child(cmd, stdin=subprocess.DEVNULL, stdout=o, stderr=subprocess.STDOUT,
                          env={**os.environ, **env} if env else None)
        faults = h2load_faults((d / "h2load-check.txt").read_text(errors="replace"), count, kind)
        if p.returncode != 0 or faults:
            raise Failed(f"{label}: h2load's requests did not all succeed (see "
                         f"{d}/h2load-check.txt)")
        conns = 1 if kind == "h2" else min(H2LOAD_CLIENTS, count)
        log(f"{label}: h2load, the reference, kept {conns} connections for {count} requests")

    def _check_wget2(self, label, d, cmd, urls, size, want, env):
        """wget2 must fetch every URL once, 200 with `size` bytes, over HTTP/`want` (its
        statistics of one run say so; its exit status alone does not)."""
        (d / "wget2-command.txt").write_text(exports(env) + shlex.join(cmd) + "\n")
        site, tls = d / "wget2-site.csv", d / "wget2-tls.csv"
        with open(d / "wget2-check.err", "wb") as e:
            p = run_child([*cmd, f"--stats-site=csv:{site}", f"--stats-tls=csv:{tls}"],
                          stdin=subprocess.DEVNULL, stdout=e, stderr=subprocess.STDOUT,
                          env={**os.environ, **env} if env else None)
        faults = wget2_faults(site.read_text() if site.exists() else "",
                              tls.read_text() if tls.exists() else "", urls, size, want)
        if p.returncode != 0 or faults:
            raise Failed(f"{label}: wget2 did not fetch every URL (exit status {p.returncode}): "
                         + "; ".join(faults) + f" (see {d}/wget2-*)")
        conns = len(tls.read_text().splitlines()) - 1
        log(f"{label}: wget2 opened {conns} connections for {len(urls)} URLs")

    def _check_curl(self, label, d, curl_cmd, count, want, env=None):
        """Every curl transfer must be 200, over HTTP/`want` when given."""
        with open(d / "curl-check.txt", "wb") as o, open(d / "curl-check.err", "wb") as e:
            p = run_child([*curl_cmd, "-w", "%{http_code} %{size_download} %{http_version} "
                           "%{num_connects}\n"], stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                          env={**os.environ, **env} if env else None)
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


def median(sorted_values):
    """The median of a sorted list (the mean of the middle two for an even count)."""
    n = len(sorted_values)
    mid = sorted_values[n // 2]
    return mid if n % 2 else (sorted_values[n // 2 - 1] + mid) / 2


def hyperfine_rows(label, json_path, peak_kib, nbytes=None):
    """The report's rows from hyperfine's JSON: one per tool, with its peak RSS from
    `peak_kib` (tool name -> KiB; None for a tool not measured, the reference) and its median
    wall time; `nbytes`, when given, is what one run transferred."""
    rows = []
    for r in json.loads(Path(json_path).read_text())["results"]:
        tool = r["command"]
        extra = {"nbytes": nbytes, "user": r["user"], "system": r["system"]} if nbytes else {}
        rows.append(Row(label, tool, r["mean"], r["stddev"] or 0, r["min"], peak_kib.get(tool),
                        median=r["median"], high=r["max"], **extra))
    return rows

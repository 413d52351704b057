#!/usr/bin/python3
"""The dns scenario: many distinct host names behind a slow DNS server.

Runs inside a private network namespace (tests/e2e/support/netns.py, so root): the scripted
DNS server answers every name (A 127.0.0.1, empty AAAA) `delay` seconds after it is asked, and
one HTTP server on 127.0.0.1:8080 answers every request with 1024 bytes. URL i is
http://n<i>.bench:8080/f/<i>. Inside, GNU time takes the peak RSS of each tool (median of
the measurer's rss_runs), then hyperfine times fanfetch and curl (`--parallel
--parallel-immediate --parallel-max 300`) over the same URLs; every timed fanfetch run's
output is checked afterwards. nginx and the generated files are not used.

On its own (for a look at the namespace run by hand):

    dns.py --fanfetch BIN --out DIR [--names 1000] [--delay 0.3] [--runs 10] [--rss-runs 3]
"""

import argparse
import json
import shlex
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from support import netns  # noqa: E402

from console import Failed  # noqa: E402
from measure import CURL_PARALLEL, Measurer, curl_config, write_wrappers  # noqa: E402
from report import Row  # noqa: E402

SIZE = 1024


def measure(m, out, runs, names=1000, delay=0.3):
    """Measures both tools (`m`: its fanfetch and rss_runs) into `out`; returns the rows."""
    why = netns.unavailable_reason()
    if why:
        raise Failed(f"dns: {why}")
    out = Path(out).resolve()
    (out / "runs").mkdir(parents=True, exist_ok=True)
    urls = [f"http://n{i}.bench:8080/f/{i}" for i in range(names)]
    (out / "urls.txt").write_text("".join(u + "\n" for u in urls))
    (out / "curlrc").write_text(curl_config(urls))
    curl_cmd = ["curl", *CURL_PARALLEL, "-s", "-K", str(out / "curlrc")]
    (out / "curl-command.txt").write_text(" ".join(curl_cmd) + "\n")
    write_wrappers(out, out / "urls.txt", m.fanfetch, out / "runs", curl_cmd)
    # Inside the namespace: peak RSS of each tool (GNU time), then hyperfine over both.
    inner = f"""set -euo pipefail
cd {shlex.quote(str(out))}
ulimit -Sn "$(ulimit -Hn)"
for i in $(seq {m.rss_runs}); do
  /usr/bin/time -f %M -o rss-fanfetch.$i ./fanfetch.sh
  /usr/bin/time -f %M -o rss-curl.$i ./curl.sh 2>curl-rss.err
done
rm -f runs/*
hyperfine -N --warmup 1 --runs {runs} --style basic --export-json hyperfine.json \\
  -n fanfetch ./fanfetch.sh -n curl ./curl.sh >&2
"""
    (out / "inner.sh").write_text(inner)
    table = {f"n{i}.bench": {"a": ["127.0.0.1"], "delay": delay} for i in range(names)}
    rig = netns.Rig(dns=table, resolver=(5, 2), http=[("127.0.0.1", 8080, "x" * SIZE)])
    res = netns.run(rig, ["bash", str(out / "inner.sh")], out / "rig", timeout=3600,
                    capture=False)
    if res.returncode != 0:
        raise Failed(f"dns: the run inside the namespace failed (exit {res.returncode})")

    Measurer.check_output(urls, SIZE, sorted((out / "runs").glob("fanfetch.*.out")),
                          f"dns: fanfetch printed error lines or wrong results (see {out}/runs)")

    def median_rss(tool):
        vals = sorted(int((out / f"rss-{tool}.{i}").read_text().split()[-1])
                      for i in range(1, m.rss_runs + 1))
        return vals[(len(vals) - 1) // 2]

    return [Row("dns", r["command"], r["mean"], r["stddev"] or 0, r["min"],
                median_rss(r["command"]))
            for r in json.loads((out / "hyperfine.json").read_text())["results"]]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fanfetch", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--names", type=int, default=1000)
    ap.add_argument("--delay", type=float, default=0.3)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--rss-runs", type=int, default=3)
    args = ap.parse_args()
    out = Path(args.out).resolve()
    m = Measurer(args.fanfetch, out, out, args.runs, args.rss_runs)
    try:
        rows = measure(m, out, args.runs, args.names, args.delay)
    except Failed as e:
        sys.exit(str(e))
    for r in rows:
        print("dns\t%s\t%.4f\t%.4f\t%.4f\t%d" % (r.tool, r.mean, r.sd, r.low, r.kib))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The dns scenario of bench/run.sh: many distinct host names behind a slow DNS server.

    dns.py --fanfetch BIN --out DIR [--names 1000] [--delay 0.3] [--runs 10] [--rss-runs 3]

Runs inside a private network namespace (tests/e2e/support/netns.py, so root): the scripted
DNS server answers every name (A 127.0.0.1, empty AAAA) `delay` seconds after it is asked, and
one HTTP server on 127.0.0.1:8080 answers every request with 1024 bytes. URL i is
http://n<i>.bench:8080/f/<i>. Inside, hyperfine times fanfetch and curl (`--parallel
--parallel-immediate --parallel-max 300`) over the same URLs, GNU time takes the peak RSS of
each (median of --rss-runs), and every timed fanfetch run's output is checked. Prints the
rows for run.sh's table: scenario, tool, mean, sd, min, peak KiB (tab-separated).
"""

import argparse
import json
import shlex
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from support import netns  # noqa: E402

SIZE = 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fanfetch", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--names", type=int, default=1000)
    ap.add_argument("--delay", type=float, default=0.3)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--rss-runs", type=int, default=3)
    args = ap.parse_args()

    why = netns.unavailable_reason()
    if why:
        sys.exit(f"dns: {why}")
    out = Path(args.out).resolve()
    (out / "runs").mkdir(parents=True, exist_ok=True)
    urls = [f"http://n{i}.bench:8080/f/{i}" for i in range(args.names)]
    (out / "urls.txt").write_text("".join(u + "\n" for u in urls))
    (out / "curlrc").write_text("".join(f'url = "{u}"\noutput = "/dev/null"\n' for u in urls))
    fanfetch = shlex.quote(args.fanfetch)
    (out / "fanfetch.sh").write_text(
        "#!/bin/bash\nmapfile -t urls <%s\nexec %s \"${urls[@]}\" >%s/runs/fanfetch.$$.out\n"
        % (shlex.quote(str(out / "urls.txt")), fanfetch, shlex.quote(str(out))))
    curl_cmd = "curl --parallel --parallel-immediate --parallel-max 300 -s -K %s" % shlex.quote(
        str(out / "curlrc"))
    (out / "curl.sh").write_text("#!/bin/bash\nexec %s\n" % curl_cmd)
    (out / "curl-command.txt").write_text(curl_cmd + "\n")
    for name in ("fanfetch.sh", "curl.sh"):
        (out / name).chmod(0o755)
    # Inside the namespace: peak RSS of each tool (GNU time), then hyperfine over both.
    inner = f"""set -euo pipefail
cd {shlex.quote(str(out))}
ulimit -Sn "$(ulimit -Hn)"
for i in $(seq {args.rss_runs}); do
  /usr/bin/time -f %M -o rss-fanfetch.$i ./fanfetch.sh
  /usr/bin/time -f %M -o rss-curl.$i ./curl.sh 2>curl-rss.err
done
rm -f runs/*
hyperfine -N --warmup 1 --runs {args.runs} --style basic --export-json hyperfine.json \\
  -n fanfetch ./fanfetch.sh -n curl ./curl.sh >&2
"""
    (out / "inner.sh").write_text(inner)
    names = {f"n{i}.bench": {"a": ["127.0.0.1"], "delay": args.delay} for i in range(args.names)}
    rig = netns.Rig(dns=names, resolver=(5, 2), http=[("127.0.0.1", 8080, "x" * SIZE)])
    res = netns.run(rig, ["bash", str(out / "inner.sh")], out / "rig", timeout=3600,
                    capture=False)
    if res.returncode != 0:
        sys.exit(f"dns: the run inside the namespace failed (exit {res.returncode})")

    check = HERE / "check_output.py"
    outputs = sorted((out / "runs").glob("fanfetch.*.out"))
    import subprocess
    if subprocess.run([sys.executable, str(check), str(out / "urls.txt"), str(SIZE),
                       *map(str, outputs)]).returncode != 0:
        sys.exit(f"dns: fanfetch printed error lines or wrong results (see {out}/runs)")

    def median_rss(tool):
        vals = sorted(int((out / f"rss-{tool}.{i}").read_text().split()[-1])
                      for i in range(1, args.rss_runs + 1))
        return vals[(len(vals) - 1) // 2]

    for r in json.loads((out / "hyperfine.json").read_text())["results"]:
        print("dns\t%s\t%.4f\t%.4f\t%.4f\t%d" % (r["command"], r["mean"], r["stddev"] or 0,
                                                 r["min"], median_rss(r["command"])))


if __name__ == "__main__":
    main()

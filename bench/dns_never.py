#!/usr/bin/python3
"""The dnsnever scenario: names that never answer ahead of names that do.

Runs inside a private network namespace (tests/e2e/support/netns.py, so root), as the dns
scenario does: 1,000 distinct names, of which the first 600 on the command line
(b0.bench ... b599.bench) are never answered by the scripted DNS server and the other 400
(g0.bench ... g399.bench) are answered (A 127.0.0.1, empty AAAA) 300 ms after they are asked.
resolv.conf holds glibc's defaults (timeout:5 attempts:2), so the system resolver gives up on
each silent name after about 10 s. One HTTP server on 127.0.0.1:8080 answers every request
with 1024 bytes.

What it shows is whether the silent names hold up the others: for each fanfetch run (GNU time:
wall time and peak RSS) the slowest and the median good name's own seconds, from its line,
and whether every good name's line came before every silent one's. curl
(`--parallel --parallel-immediate --parallel-max 1000`, one run, a peer only) beside it, with
its own per-transfer times from `-w`.

On its own:

    dns_never.py --fanfetch BIN --out DIR [--runs 3]
"""

import argparse
import re
import shlex
import statistics
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from support import netns  # noqa: E402

from console import Failed, log  # noqa: E402
from measure import curl_config, write_wrappers  # noqa: E402
from report import Row  # noqa: E402

SIZE = 1024
NAMES = 1000
NEVER = 600
DELAY = 0.3
CURL_ARGS = ("--parallel", "--parallel-immediate", "--parallel-max", "1000")
SUCCESS = re.compile(r"^ *(\d+\.\d\d)s +(\d+) (\S+)$")
ELAPSED = re.compile(r"^(\d+\.\d\d)s elapsed$")


def urls_of(names=NAMES, never=NEVER):
    bad = [f"http://b{i}.bench:8080/f/{i}" for i in range(never)]
    good = [f"http://g{i}.bench:8080/f/{i}" for i in range(names - never)]
    return bad, good


def bad_line(url):
    host = url.split("/")[2].split(":")[0]
    return f'Get "{url}": dial tcp: lookup {host}: Temporary failure in name resolution'


def read_run(text, bad, good):
    """(good names' seconds, good lines all before bad ones, elapsed s) of one fanfetch
    output; raises Failed when a line is not what the scenario expects."""
    lines = text.rstrip("\n").split("\n")
    m = ELAPSED.match(lines[-1]) if lines else None
    if not m:
        raise Failed("dnsnever: fanfetch's last line is not the elapsed line")
    good_secs, order = {}, []
    bad_lines = {bad_line(u): u for u in bad}
    for line in lines[:-1]:
        s = SUCCESS.match(line)
        if s and int(s.group(2)) == SIZE and s.group(3) in good:
            good_secs[s.group(3)] = float(s.group(1))
            order.append("good")
        elif line in bad_lines:
            order.append("bad")
        else:
            raise Failed(f"dnsnever: unexpected line: {line}")
    if len(good_secs) != len(good) or order.count("bad") != len(bad):
        raise Failed("dnsnever: fanfetch's lines do not cover every URL once")
    first_bad = order.index("bad") if bad else len(order)
    return list(good_secs.values()), "good" not in order[first_bad:], float(m.group(1))


def measure(fanfetch, out, runs=3, names=NAMES, never=NEVER, delay=DELAY):
    """Runs fanfetch `runs` times and curl once inside the namespace; returns the rows: wall
    time and peak RSS per tool ("dnsnever"), and per tool the good names' own seconds
    ("dnsnever-good": `mean` the slowest good name over the runs, `low` the median one)."""
    why = netns.unavailable_reason()
    if why:
        raise Failed(f"dnsnever: {why}")
    out = Path(out).resolve()
    (out / "runs").mkdir(parents=True, exist_ok=True)
    bad, good = urls_of(names, never)
    urls = bad + good
    (out / "urls.txt").write_text("".join(u + "\n" for u in urls))
    (out / "curlrc").write_text(curl_config(urls))
    curl_cmd = ["curl", *CURL_ARGS, "-s", "-w", r"%{http_code} %{time_total} %{url}\n",
                "-K", str(out / "curlrc")]
    (out / "curl-command.txt").write_text(shlex.join(curl_cmd) + "\n")
    write_wrappers(out, out / "urls.txt", fanfetch, out / "runs", curl_cmd)
    inner = f"""set -uo pipefail
cd {shlex.quote(str(out))}
ulimit -Sn "$(ulimit -Hn)"
rm -f runs/*
for i in $(seq {runs}); do
  /usr/bin/time -f '%e %M' -o time-fanfetch.$i ./fanfetch.sh
done
/usr/bin/time -f '%e %M' -o time-curl ./curl.sh >curl.out 2>curl.err
exit 0
"""
    (out / "inner.sh").write_text(inner)
    table = {f"b{i}.bench": {"never": True} for i in range(never)}
    table.update({f"g{i}.bench": {"a": ["127.0.0.1"], "delay": delay}
                  for i in range(names - never)})
    rig = netns.Rig(dns=table, resolver=(5, 2), http=[("127.0.0.1", 8080, "x" * SIZE)])
    netns.run(rig, ["bash", str(out / "inner.sh")], out / "rig", timeout=3600, capture=False)

    walls, kibs, slowest, medians, ordered = [], [], [], [], True
    outputs = sorted((out / "runs").glob("fanfetch.*.out"))
    if len(outputs) != runs:
        raise Failed(f"dnsnever: {len(outputs)} fanfetch outputs for {runs} runs (see {out})")
    for i, path in enumerate(outputs, 1):
        secs, in_order, _ = read_run(path.read_text(), set(bad), set(good))
        wall, kib = (out / f"time-fanfetch.{i}").read_text().split()[-2:]
        walls.append(float(wall))
        kibs.append(int(kib))
        slowest.append(max(secs))
        medians.append(statistics.median(secs))
        ordered = ordered and in_order

    curl_wall, curl_kib = (out / "time-curl").read_text().split()[-2:]
    curl_good = [float(t) for code, t, u in
                 (l.split() for l in (out / "curl.out").read_text().splitlines())
                 if code == "200" and u in set(good)]
    if len(curl_good) != len(good):
        raise Failed(f"dnsnever: curl fetched {len(curl_good)} of {len(good)} good names")

    log(f"dnsnever: every good name's line came before every silent one's: {ordered}")
    sd = statistics.stdev(walls) if len(walls) > 1 else 0.0
    return [Row("dnsnever", "fanfetch", statistics.mean(walls), sd, min(walls),
                sorted(kibs)[(len(kibs) - 1) // 2]),
            Row("dnsnever", "curl", float(curl_wall), 0.0, float(curl_wall), int(curl_kib)),
            Row("dnsnever-good", "fanfetch", max(slowest), None, max(medians), None),
            Row("dnsnever-good", "curl", max(curl_good), None, statistics.median(curl_good),
                None)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fanfetch", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    try:
        rows = measure(Path(args.fanfetch).absolute(), args.out, args.runs)
    except Failed as e:
        sys.exit(str(e))
    for r in rows:
        if r.kib is None:
            print("%s\t%s\tslowest %.2f\tmedian %.2f" % (r.label, r.tool, r.mean, r.low))
        else:
            print("%s\t%s\t%.2f\t%.2f\t%.2f\t%d" % (r.label, r.tool, r.mean, r.sd, r.low,
                                                    r.kib))


if __name__ == "__main__":
    main()

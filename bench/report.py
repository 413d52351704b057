"""The report: a table of wall time and peak memory per scenario and tool, the throughput
table for single-body scenarios that ask for it, and the bars fanfetch is held to.

Ratios are fanfetch / curl from the same run: below 1 is faster or smaller. Where h2load ran
as the reference (a load generator, not a fetcher: the floor of what the machine and nginx
allow), its line follows with fanfetch ÷ h2load from the same run.

Scenarios of many URLs to one host have a table of their own, a line per tool and TLS
settings: medians of wall time, of CPU time (user + sys) and of peak RSS, and the CPU time per
URL beside the wall time.
"""

from dataclasses import dataclass

# Bars: the budgets fanfetch is held to, as fanfetch/curl ratios.
BAR_10K_TIME = 1.10
# 10k against the reference, h2load: fanfetch's time within this of the floor.
BAR_10K_REFERENCE_TIME = 1.50
REFERENCE = "h2load"
BAR_GZIP_TIME = 0.50
# "Flat" memory for the gzip body: peak RSS no more than this above fanfetch's peak for one
# small file, i.e. nothing that grows with the body.
BAR_GZIP_FLAT_MIB = 8
# The same for the 1 GiB HTTP/2 body, against one small file fetched over HTTP/2.
BAR_H2BIG_FLAT_MIB = 8
# On a long link: HTTP/2 within this of curl's time and of HTTP/1.1's on the same link.
BAR_LONGLINK_TIME = 1.2

# 1,000 fetches waiting at once for a server that answers after 1 s: the wall time, and what
# the client holds per waiting fetch (peak RSS less that of one fetch, over the fetches).
BAR_WAIT1S_TIME_S = 1.10
BAR_WAIT1S_KIB_PER_FETCH = 4
WAIT1S_FETCHES = 1000

# The table's order; the longlink rows follow in the order they were measured.
ORDER = ("1k", "10k", "100k", "gzip", "big2g", "https1", "h2", "h2big", "h2rot", "wait1s",
         "dns", "dnsnever")
# Names that never answer ahead of 400 that answer in 300 ms: the good names' own seconds
# (the slowest of them), and the run's time against curl's.
BAR_DNSNEVER_GOOD_S = 1.5
BAR_DNSNEVER_TIME = 0.60

# Through the lossy link, the shapes that lose or reorder packets: fanfetch's median wall time
# at most curl's (which opens a connection per transfer, and so loses less to one lost packet).
LINK_TIME_BAR = ("h2-loss1", "h2-loss5", "h2-jitter", "h2-proxy-loss1")

# Scenarios whose every run was checked and would have stopped the run on an error line.
NO_ERROR_BAR = ("10k", "100k", "big2g", "https1", "h2", "h2big", "h2rot")


@dataclass
class Row:
    """One tool in one scenario. Times in seconds (None for a memory-only row), peak in KiB;
    `nbytes` (bytes per run), `user` and `system` (CPU seconds, means) only for throughput;
    `median` and `high` (wall s: the median and the slowest run); for many URLs to one host,
    `urls` (their count), `cpu` (user + sys s, median) and `ssl`, the TLS settings the tools
    ran with; through the lossy link, `link` (its shape, in words), and per run `connections`
    (TCP connections the client opened) and `retransmits` (segments sent again: by the client,
    by the server)."""
    label: str
    tool: str
    mean: float | None
    sd: float | None
    low: float | None
    kib: int
    nbytes: int | None = None
    user: float | None = None
    system: float | None = None
    median: float | None = None
    urls: int | None = None
    cpu: float | None = None
    ssl: str | None = None
    high: float | None = None
    link: str | None = None
    connections: float | None = None
    retransmits: tuple | None = None

    @property
    def mib(self):
        return None if self.kib is None else self.kib / 1024


def build(rows):
    """The report's text for `rows` (in the order measured)."""
    res = {}
    for r in rows:
        res.setdefault(r.label, {})[r.tool] = r
    out = ["| scenario | tool | wall s, mean ± sd | min s | peak MiB | ratio: time | min | memory |",
           "|---|---|---|---|---|---|---|---|"]
    # Scenarios whose labels carry their round trip come after the others, in the order run.
    labels = [l for l in ORDER if l in res] + [
        l for l in res if l.startswith(("longlink", "h2hosts"))]
    for label in labels:
        out += _pair(label, res[label]["fanfetch"], res[label]["curl"], res[label].get(REFERENCE))
    if "gzip-base" in res:
        out.append("| gzip-base | fanfetch, one small file | | | %.1f | | | |"
                   % res["gzip-base"]["fanfetch"].mib)
    if "wait1s-base" in res:
        out.append("| wait1s-base | fanfetch, one URL | | | %.1f | | | |"
                   % res["wait1s-base"]["fanfetch"].mib)
    for tool in ("fanfetch", "curl"):
        good = res.get("dnsnever-good", {}).get(tool)
        if good:
            out.append("| dnsnever-good | %s, a good name's own s: slowest %.2f, median %.2f "
                       "| | | | | | |" % (tool, good.mean, good.low))
    if "h2big-base" in res:
        out.append("| h2big-base | fanfetch, one small file over HTTP/2 | | | %.1f | | | |"
                   % res["h2big-base"]["fanfetch"].mib)

    many = [r for r in rows if r.urls and not r.link]
    if many:
        out += [""] + _many(many)
    linked = [r for r in rows if r.link]
    if linked:
        out += [""] + _link(linked)

    through = [r for r in rows if r.nbytes]
    if through:
        out += ["", "| scenario | tool | GB/s | user s | sys s |", "|---|---|---|---|---|"]
        for r in through:
            out.append("| %s | %s | %.2f | %.2f | %.2f |"
                       % (r.label, r.tool, r.nbytes / r.mean / 1e9, r.user, r.system))

    bars = _bars(res)
    if bars:
        out += ["", "| scenario | bar | result |", "|---|---|---|"] + bars
    if len(out) > 2 and out[2] == "":  # the main table has no rows (only link scenarios ran)
        out = out[3:]
    return "\n".join(out) + "\n"


def _pair(label, f, c, ref=None):
    lines = ["| %s | fanfetch | %.3f ± %.3f | %.3f | %.1f | %.2f | %.2f | %.2f |"
             % (label, f.mean, f.sd, f.low, f.mib, f.mean / c.mean, f.low / c.low, f.mib / c.mib),
             "| %s | curl | %.3f ± %.3f | %.3f | %.1f | | | |" % (label, c.mean, c.sd, c.low, c.mib)]
    if ref:
        # The reference's ratios are fanfetch ÷ h2load; its memory is not measured.
        lines.append("| %s | %s (reference), fanfetch ÷ it → | %.3f ± %.3f | %.3f | | %.2f | %.2f | |"
                     % (label, ref.tool, ref.mean, ref.sd, ref.low, f.mean / ref.mean,
                        f.low / ref.low))
    return lines


def _many(rows):
    """The table of many URLs to one host: a line per row, in the order measured, with
    fanfetch's median wall time over each other tool's of the same label."""
    fanfetch = {r.label: r for r in rows if r.tool == "fanfetch"}
    out = ["| scenario | TLS settings | tool | wall s, median | mean ± sd | CPU s, user+sys "
           "| CPU ms per URL | peak MiB | fanfetch ÷ it, wall |",
           "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        f = fanfetch.get(r.label)
        ratio = "%.2f" % (f.median / r.median) if f and r is not f else ""
        cpu = ("%.3f | %.3f" % (r.cpu, r.cpu / r.urls * 1000)) if r.cpu is not None else " | "
        mib = "%.1f" % r.mib if r.kib is not None else ""
        out.append("| %s | %s | %s | %.3f | %.3f ± %.3f | %s | %s | %s |"
                   % (r.label, r.ssl or "", r.tool, r.median, r.mean, r.sd, cpu, mib, ratio))
    return out


def _link(rows):
    """The table of the lossy link's scenarios, a line per row in the order measured: medians
    with the spread of the timed runs, CPU per URL, and per run what crossed the link."""
    fanfetch = {r.label: r for r in rows if r.tool == "fanfetch"}
    out = ["| scenario | link | tool | wall s, median | min–max | CPU ms per URL | peak MiB "
           "| connections | sent again: client / server | fanfetch ÷ it, wall |",
           "|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        f = fanfetch.get(r.label)
        ratio = "%.2f" % (f.median / r.median) if f and r is not f else ""
        cpu = "%.3f" % (r.cpu / r.urls * 1000) if r.cpu is not None else ""
        mib = "%.1f" % r.mib if r.kib is not None else ""
        conns = "%.0f" % r.connections if r.connections is not None else ""
        again = "%.0f / %.0f" % r.retransmits if r.retransmits else ""
        out.append("| %s | %s | %s | %.3f | %.3f–%.3f | %s | %s | %s | %s | %s |"
                   % (r.label, r.link, r.tool, r.median, r.low, r.high, cpu, mib, conns, again,
                      ratio))
    return out


def _bars(res):
    bars = []

    def bar(label, text, ok):
        bars.append("| %s | %s | %s |" % (label, text, "met" if ok else "MISSED"))

    def pair(label):
        return res[label]["fanfetch"], res[label]["curl"]

    def no_errors(label):
        if label in NO_ERROR_BAR:
            bar(label, "no error lines (every run checked)", True)

    def not_above_curl(label, f, c):
        bar(label, "peak memory ≤ curl (%.1f vs %.1f MiB)" % (f.mib, c.mib), f.mib <= c.mib)

    if "1k" in res:
        f, c = pair("1k")
        bar("1k", "time < curl (%.2f×)" % (f.mean / c.mean), f.mean < c.mean)
    if "10k" in res:
        f, c = pair("10k")
        bar("10k", "time ≤ %.2f× curl (%.2f×)" % (BAR_10K_TIME, f.mean / c.mean),
            f.mean <= BAR_10K_TIME * c.mean)
        ref = res["10k"].get(REFERENCE)
        if ref:
            bar("10k", "time ≤ %.2f× %s, the reference (%.2f×)"
                % (BAR_10K_REFERENCE_TIME, ref.tool, f.mean / ref.mean),
                f.mean <= BAR_10K_REFERENCE_TIME * ref.mean)
        no_errors("10k")
        not_above_curl("10k", f, c)
    if "100k" in res:
        no_errors("100k")
    if "gzip" in res:
        f, c = pair("gzip")
        bar("gzip", "time ≤ %.2f× curl (%.2f×)" % (BAR_GZIP_TIME, f.mean / c.mean),
            f.mean <= BAR_GZIP_TIME * c.mean)
        base = res["gzip-base"]["fanfetch"].mib
        bar("gzip", "flat memory: peak ≤ one-small-file peak + %g MiB (%.1f vs %.1f MiB)"
            % (BAR_GZIP_FLAT_MIB, f.mib, base), f.mib <= base + BAR_GZIP_FLAT_MIB)
    if "big2g" in res:
        no_errors("big2g")
    for label in ("https1", "h2", "h2big", "h2rot"):
        if label not in res:
            continue
        f, c = pair(label)
        bar(label, "time ≤ curl (%.2f×)" % (f.mean / c.mean), f.mean <= c.mean)
        no_errors(label)
        not_above_curl(label, f, c)
    if "h2big" in res:
        f = res["h2big"]["fanfetch"]
        base = res["h2big-base"]["fanfetch"].mib
        bar("h2big", "flat memory: peak ≤ one-small-file HTTP/2 peak + %g MiB (%.1f vs %.1f MiB)"
            % (BAR_H2BIG_FLAT_MIB, f.mib, base), f.mib <= base + BAR_H2BIG_FLAT_MIB)
    for label in res:
        if not label.startswith("longlink-h2-"):
            continue
        f, c = pair(label)
        bar(label, "time ≤ %g× curl (%.2f×)" % (BAR_LONGLINK_TIME, f.mean / c.mean),
            f.mean <= BAR_LONGLINK_TIME * c.mean)
        h1 = res.get(label.replace("-h2-", "-h1-"), {}).get("fanfetch")
        if h1:
            bar(label, "time ≤ %g× fanfetch over HTTP/1.1 (%.2f×)"
                % (BAR_LONGLINK_TIME, f.mean / h1.mean), f.mean <= BAR_LONGLINK_TIME * h1.mean)
        not_above_curl(label, f, c)
    for label in res:
        if not label.startswith("h2hosts-"):
            continue
        f, c = pair(label)
        bar(label, "time ≤ curl (%.2f×)" % (f.mean / c.mean), f.mean <= c.mean)
        not_above_curl(label, f, c)
    if "wait1s" in res:
        f = res["wait1s"]["fanfetch"]
        bar("wait1s", "time ≤ %.2f s (%.3f s)" % (BAR_WAIT1S_TIME_S, f.mean),
            f.mean <= BAR_WAIT1S_TIME_S)
        per_fetch = (f.kib - res["wait1s-base"]["fanfetch"].kib) / WAIT1S_FETCHES
        bar("wait1s", "≤ %g KiB per waiting fetch (%.1f KiB)"
            % (BAR_WAIT1S_KIB_PER_FETCH, per_fetch), per_fetch <= BAR_WAIT1S_KIB_PER_FETCH)
    for label in res:
        tools = res[label]
        if not tools.get("fanfetch") or not tools["fanfetch"].link:
            continue
        f, c = pair(label)
        if label in LINK_TIME_BAR:
            bar(label, "median time ≤ curl (%.2f×)" % (f.median / c.median),
                f.median <= c.median)
        bar(label, "no error lines (every run checked)", True)
    if "dns" in res:
        f, c = pair("dns")
        bar("dns", "time ≤ curl (%.2f×)" % (f.mean / c.mean), f.mean <= c.mean)
        bar("dns", "time < 2 s (%.2f s)" % f.mean, f.mean < 2.0)
        bar("dns", "no error lines (every run checked)", True)
    if "dnsnever" in res:
        f, c = pair("dnsnever")
        bar("dnsnever", "time ≤ %.2f× curl (%.2f×)" % (BAR_DNSNEVER_TIME, f.mean / c.mean),
            f.mean <= BAR_DNSNEVER_TIME * c.mean)
        good = res["dnsnever-good"]["fanfetch"].mean
        bar("dnsnever", "every good name ≤ %g s (slowest %.2f s)" % (BAR_DNSNEVER_GOOD_S, good),
            good <= BAR_DNSNEVER_GOOD_S)
    return bars

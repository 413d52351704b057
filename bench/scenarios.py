"""The scenarios: which URLs each one asks for, from which server, and how curl is told to.

Each function takes the run (`b`: its Measurer `m`, BenchNginx `nginx` and CA file `ca`) and
returns the report rows it measured.
"""

import dns
import dns_never
from data import BIG2G_SIZE, BIG_SIZE, GZIP_DECODED, LONG_SIZE, MANY_SIZE, SMALL_FILES, SMALL_SIZE
from measure import CURL_PARALLEL, stack_kib_for
from report import WAIT1S_FETCHES, Row
from contextlib import ExitStack

from link_measure import LinkMeasurer
from lossy_link import LossyLink, Shape
from servers import LINK_NAME, LINK_SERVER, relay

HTTPS_FILES = 200       # https1 and h2: /f/0 .. /f/199
ROTATE_FILES = 5000     # h2rot: /f/0 .. /f/4999
QUERIES = 10            # 100k: each of the 10,000 files with ?q=0 .. ?q=9
LONG_RTTS_MS = (0, 20, 100)
MANY_RTT_MS = 50
HOSTS = 50              # h2hosts: distinct HTTP/2 origins, one relay (port) each
HOSTS_RTT_MS = 100
ONE_HOST_RTT_MS = 50    # https1-50ms, https1k-50ms, h2-1k-50ms

# The lossy link (bench/lossy_link.py): one way, so the round trip is twice these.
LINK_DELAY_MS = 25          # 50 ms of round trip
LINK_JITTER = (12.5, 37.5)  # h2-jitter: 12.5 ms plus up to 37.5 each way, 25-100 ms of round trip

# The TLS settings of the scenarios of many URLs to one host: this machine's OpenSSL
# configuration (which prefers P-384 key shares: two to four times the CPU of X25519) and
# OpenSSL's stock settings, for every OpenSSL client (fanfetch, curl, h2load). wget2 uses
# GnuTLS, which reads neither. The label's suffix keeps the two runs' results apart.
TLS_SETTINGS = (("system", None, ""), ("OPENSSL_CONF=/dev/null", {"OPENSSL_CONF": "/dev/null"},
                                       "-stock"))


def small_urls(port, count, scheme="http"):
    return [f"{scheme}://127.0.0.1:{port}/f/{i}" for i in range(count)]


def url_lists(nginx):
    """The URL list of each scenario that uses nginx directly (for --serve)."""
    p = nginx.port
    return {
        "1k": small_urls(p, 1000),
        "10k": small_urls(p, 10000),
        "100k": query_urls(p),
        "gzip": [f"http://127.0.0.1:{p}/gz/log.txt"],
        "big2g": [f"http://127.0.0.1:{p}/big2g/log.txt"],
        "https1": small_urls(nginx.tls_port, HTTPS_FILES, "https"),
        "https1k": one_host_urls(nginx.tls_port, 1000),
        "h2-10k": one_host_urls(nginx.h2_port, 10000),
        "https1k-once": one_host_urls(nginx.once_port, 1000),
        "h2": small_urls(nginx.h2_port, HTTPS_FILES, "https"),
        "h2rot": small_urls(nginx.rot_port, ROTATE_FILES, "https"),
        "h2big": [f"https://127.0.0.1:{nginx.h2_port}/big/log.txt"],
        "wait1s": wait_urls(p),
    }


def one_host_urls(port, count):
    """`count` https URLs to one port, /f/N cycling over the small files."""
    return [f"https://127.0.0.1:{port}/f/{i % SMALL_FILES}" for i in range(count)]


def wait_urls(port):
    """wait1s: /wait/0 ... /wait/999, each answered a second after it is asked."""
    return [f"http://127.0.0.1:{port}/wait/{i}" for i in range(WAIT1S_FETCHES)]


def query_urls(port):
    """100,000 distinct URLs over the 10,000 small files: each file asked with ten query
    strings, the files in turn (/f/0?q=0 ... /f/9999?q=0, then ?q=1, ...)."""
    return [f"http://127.0.0.1:{port}/f/{i}?q={q}" for q in range(QUERIES) for i in range(10000)]


def s_1k(b):
    return b.m.compare("1k", small_urls(b.nginx.port, 1000), SMALL_SIZE, CURL_PARALLEL,
                       default_runs=10, reference=True)


def s_10k(b):
    return b.m.compare("10k", small_urls(b.nginx.port, 10000), SMALL_SIZE, CURL_PARALLEL,
                       default_runs=10, reference=True)


def s_100k(b):
    # fanfetch takes the URLs as arguments: about 4 MiB of them, which needs a larger stack
    # limit than the usual 8 MiB (arguments may take a quarter of it).
    urls = query_urls(b.nginx.port)
    return b.m.compare("100k", urls, SMALL_SIZE, CURL_PARALLEL, default_runs=10,
                       stack_kib=stack_kib_for(urls), reference=True)


def s_gzip(b):
    rows = b.m.compare("gzip", [f"http://127.0.0.1:{b.nginx.port}/gz/log.txt"], GZIP_DECODED,
                       ["--compressed"], default_runs=5)
    # What fanfetch holds whatever the body: its peak for one small file.
    base = b.m.median_peak_kib(3, [b.m.fanfetch, f"http://127.0.0.1:{b.nginx.port}/f/0"])
    return rows + [Row("gzip-base", "fanfetch", None, None, None, base)]


def s_big2g(b):
    # One plain 2 GiB body, which nginx sends with sendfile: the client's receive path alone.
    return b.m.compare("big2g", [f"http://127.0.0.1:{b.nginx.port}/big2g/log.txt"], BIG2G_SIZE,
                       [], default_runs=5, want_http_version="1.1", throughput=True)


# Many URLs to one host, with curl and wget2 as peers, under both TLS settings: `count` URLs
# to `port` (through a relay of `rtt_ms` of round trip that charges the TCP handshake's too, as
# a real link would), over HTTP/`want`. fanfetch offers h2 and http/1.1 by ALPN; the tls_port
# server offers no h2, so there every tool speaks HTTP/1.1, a TLS connection per transfer in
# flight. `reference`: h2load on one HTTP/2 connection as the floor.
def one_host(b, label, port, count, want, rtt_ms=0, reference=None, default_runs=10):
    http1 = ["--http1.1"] if want == "1.1" else []
    rows = []
    with relay(port, rtt_ms, charge_connect=True) as p:
        urls = one_host_urls(p, count)
        for ssl, env, suffix in TLS_SETTINGS:
            rows += b.m.compare(label + suffix, urls, SMALL_SIZE,
                                [*CURL_PARALLEL, *http1, "--cacert", str(b.ca)],
                                default_runs=default_runs, want_http_version=want, wget2=True,
                                env=env, per_url=True, ssl=ssl, reference=reference)
    return rows


def s_https1(b):
    return one_host(b, "https1", b.nginx.tls_port, HTTPS_FILES, "1.1")


def s_https1k(b):
    return one_host(b, "https1k", b.nginx.tls_port, 1000, "1.1")


# Every connection ends after one answer: 1,000 TLS handshakes, the work that gains from cores.
def s_https1k_once(b):
    return one_host(b, "https1k-once", b.nginx.once_port, 1000, "1.1")


def s_https1_50ms(b):
    return one_host(b, f"https1-{ONE_HOST_RTT_MS}ms", b.nginx.tls_port, HTTPS_FILES, "1.1",
                    ONE_HOST_RTT_MS, default_runs=5)


def s_https1k_50ms(b):
    return one_host(b, f"https1k-{ONE_HOST_RTT_MS}ms", b.nginx.tls_port, 1000, "1.1",
                    ONE_HOST_RTT_MS, default_runs=5)


def s_h2_10k(b):
    return one_host(b, "h2-10k", b.nginx.h2_port, 10000, "2", reference="h2")


def s_h2_1k_50ms(b):
    return one_host(b, f"h2-1k-{ONE_HOST_RTT_MS}ms", b.nginx.h2_port, 1000, "2", ONE_HOST_RTT_MS,
                    reference="h2", default_runs=5)


# curl's default is HTTP/2 over TLS; it multiplexes its transfers on a connection.
def s_h2(b):
    return b.m.compare("h2", small_urls(b.nginx.h2_port, HTTPS_FILES, "https"), SMALL_SIZE,
                       [*CURL_PARALLEL, "--cacert", str(b.ca)], default_runs=10,
                       want_http_version="2")


# 5,000 URLs over one HTTP/2 connection at a time: the server ends each after 1,000 requests,
# and the requests it left out go again on the next.
def s_h2rot(b):
    return b.m.compare("h2rot", small_urls(b.nginx.rot_port, ROTATE_FILES, "https"), SMALL_SIZE,
                       [*CURL_PARALLEL, "--cacert", str(b.ca)], default_runs=10,
                       want_http_version="2")


def s_h2big(b):
    rows = b.m.compare("h2big", [f"https://127.0.0.1:{b.nginx.h2_port}/big/log.txt"], BIG_SIZE,
                       ["--cacert", str(b.ca)], default_runs=5, want_http_version="2")
    # Flat memory: against fanfetch's peak for one small file over the same HTTP/2 server.
    base = b.m.median_peak_kib(3, [b.m.fanfetch, f"https://127.0.0.1:{b.nginx.h2_port}/f/0"])
    return rows + [Row("h2big-base", "fanfetch", None, None, None, base)]


# One body over each protocol through a relay, at each round trip; curl with the same protocol.
def s_longlink(b):
    rows = []
    for rtt in LONG_RTTS_MS:
        with relay(b.nginx.h2_port, rtt) as port:
            rows += b.m.compare(f"longlink-h2-{rtt}ms", [f"https://127.0.0.1:{port}/big/long.txt"],
                                LONG_SIZE, ["--cacert", str(b.ca)], default_runs=5,
                                want_http_version="2")
        with relay(b.nginx.tls_port, rtt) as port:
            rows += b.m.compare(f"longlink-h1-{rtt}ms", [f"https://127.0.0.1:{port}/big/long.txt"],
                                LONG_SIZE, ["--http1.1", "--cacert", str(b.ca)], default_runs=5,
                                want_http_version="1.1")
    return rows


def s_longlink200(b):
    with relay(b.nginx.h2_port, MANY_RTT_MS) as port:
        urls = [f"https://127.0.0.1:{port}/big/one-mib.txt?{i}" for i in range(200)]
        return b.m.compare(f"longlink200-{MANY_RTT_MS}ms", urls, MANY_SIZE,
                           [*CURL_PARALLEL, "--cacert", str(b.ca)], default_runs=5,
                           want_http_version="2")


# One small file from each of 50 HTTP/2 origins (a relay's port each) at 100 ms of round trip:
# every URL pays for its own connection's set-up, so the time is the round trips before the
# first request goes out plus the one that answers it. The relays charge the TCP handshake's
# round trip, which a relay's listener otherwise answers at once: TCP, TLS 1.3 and the request
# are three round trips when the request goes out with the preface, four when it waits for the
# server's SETTINGS.
def s_h2hosts(b):
    with ExitStack() as relays:
        ports = [relays.enter_context(relay(b.nginx.h2_port, HOSTS_RTT_MS, charge_connect=True))
                 for _ in range(HOSTS)]
        urls = [f"https://127.0.0.1:{port}/f/{i}" for i, port in enumerate(ports)]
        return b.m.compare(f"h2hosts-{HOSTS_RTT_MS}ms", urls, SMALL_SIZE,
                           [*CURL_PARALLEL, "--cacert", str(b.ca)], default_runs=5,
                           want_http_version="2")


# Fetches that all wait at once, for a server that takes a second over each answer: the wall
# time is the wait plus the client's own work, and the peak memory, less that of one fetch,
# is what the client holds per waiting fetch.
def s_wait1s(b):
    urls = wait_urls(b.nginx.port)
    rows = b.m.compare("wait1s", urls, SMALL_SIZE, CURL_PARALLEL, default_runs=5)
    base = b.m.median_peak_kib(3, [b.m.fanfetch, urls[0]])
    return rows + [Row("wait1s-base", "fanfetch", None, None, None, base)]


# Through the lossy link: `count` small files over HTTP/`want` from the link's nginx (through
# tinyproxy beside it, by CONNECT, with `proxy`), the client's side in a namespace of its own;
# curl and wget2 as in the onehost shapes (not wget2 through the proxy: Debian's 1.99.1 sends
# 517 bytes to tinyproxy, by their size its TLS hello rather than a CONNECT, gets no answer
# and waits for ever), with the system's TLS settings only. Each row says how many
# connections its tool opened per run and how many segments were sent again.
def on_link(b, label, shape, count, want, words, proxy=False, reference=None):
    http1 = ["--http1.1"] if want == "1.1" else []
    with LossyLink(b.m.work / f"link-{label}", b.nginx.data.cache, b.nginx.cert, b.nginx.key,
                   shape, proxy=proxy) as link:
        port = link.ports["h2_port" if want == "2" else "tls_port"]
        # Through the proxy, by a name the proxy resolves: fanfetch sends a loopback address
        # straight, whatever HTTPS_PROXY says.
        host = LINK_NAME if proxy else LINK_SERVER
        urls = [f"https://{host}:{port}/f/{i % SMALL_FILES}" for i in range(count)]
        env = None
        if proxy:
            p = f"http://{LINK_SERVER}:{link.ports['proxy_port']}"
            env = {"HTTPS_PROXY": p, "https_proxy": p}
        rows = LinkMeasurer(b.m, link).compare(
            label, urls, SMALL_SIZE, [*CURL_PARALLEL, *http1, "--cacert", str(b.ca)],
            default_runs=5, want_http_version=want, wget2=not proxy, env=env, per_url=True,
            ssl="system", reference=reference)
    for r in rows:
        r.link = words
    return rows


def _clean_h2(b, proxy=False):
    """The 200 HTTP/2 URLs through the link at 50 ms and no loss (through the proxy too with
    `proxy`): the link's own cost, beside the lossy shapes; measured once per run."""
    label = "h2-proxy-50ms-link" if proxy else "h2-50ms-link"
    if label in b.measured:
        return []
    b.measured.add(label)
    return on_link(b, label, Shape(LINK_DELAY_MS), HTTPS_FILES, "2",
                   "50 ms, no loss" + (", proxy" if proxy else ""), proxy=proxy)


def s_h2_loss1(b):
    return _clean_h2(b) + on_link(b, "h2-loss1", Shape(LINK_DELAY_MS, loss=1), HTTPS_FILES, "2",
                                  "50 ms, 1% loss")


def s_h2_loss5(b):
    return _clean_h2(b) + on_link(b, "h2-loss5", Shape(LINK_DELAY_MS, loss=5), HTTPS_FILES, "2",
                                  "50 ms, 5% loss")


def s_h2_jitter(b):
    return _clean_h2(b) + on_link(b, "h2-jitter", Shape(*LINK_JITTER), HTTPS_FILES, "2",
                                  "25-100 ms, no loss")


def s_h2_proxy_loss1(b):
    return _clean_h2(b, proxy=True) + on_link(b, "h2-proxy-loss1", Shape(LINK_DELAY_MS, loss=1),
                                              HTTPS_FILES, "2", "50 ms, 1% loss, proxy",
                                              proxy=True)


def s_h2_1k_50ms_link(b):
    return on_link(b, "h2-1k-50ms-link", Shape(LINK_DELAY_MS), 1000, "2", "50 ms, no loss",
                   reference="h2")


def s_https1_50ms_link(b):
    return on_link(b, "https1-50ms-link", Shape(LINK_DELAY_MS), HTTPS_FILES, "1.1",
                   "50 ms, no loss")


def s_https1k_50ms_link(b):
    return on_link(b, "https1k-50ms-link", Shape(LINK_DELAY_MS), 1000, "1.1", "50 ms, no loss")


# Name lookups: the servers run inside a private network namespace with a scripted DNS
# server (bench/dns.py); nginx and the data above are not used.
def s_dns(b):
    return dns.measure(b.m, b.m.out / "dns", runs=b.m.runs or 10)


# Names that never answer ahead of names that do: each fanfetch run takes 10-20 s, so three
# runs by default; curl runs once, beside it.
def s_dnsnever(b):
    return dns_never.measure(b.m.fanfetch, b.m.out / "dnsnever", runs=b.m.runs or 3)


SCENARIOS = {
    "1k": s_1k, "10k": s_10k, "100k": s_100k, "gzip": s_gzip, "big2g": s_big2g,
    "https1": s_https1, "https1k": s_https1k, "https1k-once": s_https1k_once, "https1-50ms": s_https1_50ms,
    "https1k-50ms": s_https1k_50ms, "h2-10k": s_h2_10k, "h2-1k-50ms": s_h2_1k_50ms,
    "h2": s_h2, "h2big": s_h2big, "h2rot": s_h2rot,
    "longlink": s_longlink, "longlink200": s_longlink200, "h2hosts": s_h2hosts,
    "wait1s": s_wait1s, "dns": s_dns, "dnsnever": s_dnsnever,
    "h2-loss1": s_h2_loss1, "h2-loss5": s_h2_loss5, "h2-jitter": s_h2_jitter,
    "h2-proxy-loss1": s_h2_proxy_loss1, "h2-1k-50ms-link": s_h2_1k_50ms_link,
    "https1-50ms-link": s_https1_50ms_link, "https1k-50ms-link": s_https1k_50ms_link,
}

"""Name resolution and the dual-stack connection race, on the shapes of a real network.

Each test runs the binary in a private network and mount namespace (support/netns.py): its
own /etc/hosts, a scripted DNS server as the only nameserver, addresses that refuse, that
never answer (a full accept queue drops the SYN) or that have no route at all.
"""

import pytest

from support import netns
from support.runner import assert_success, success_line
from support.texts import REFUSED, UNREACHABLE, LOOKUP_TRY_AGAIN

_why_not = netns.unavailable_reason()
pytestmark = pytest.mark.skipif(_why_not is not None, reason=_why_not or "")

BODY = "hello"


def by_url(res):
    """{url: line} for the success lines, {url-or-line: line} for the error lines."""
    lines = {}
    for line in res.results:
        try:
            lines[success_line(line)[2]] = line
        except AssertionError:
            lines[line] = line
    return lines


# ---------------------------------------------------------------------------------------------
# The dual-stack race

# Each case: a name with both families; what listens on which family; the order getaddrinfo
# gives; and the bounds on the seconds the fetch takes. A refused first family lets the other
# start at once; a silent one (SYN dropped) holds it back for the 300 ms head start only.
RACE_CASES = [
    # id, ipv4_first, v6 server, v4 server, lowest secs, highest secs
    ("v6-refused-v4-answers", False, None, "http", 0.0, 0.25),
    ("v6-silent-v4-answers", False, "silent", "http", 0.30, 1.5),
    ("v6-answers-v4-silent", False, "http", "silent", 0.0, 0.25),
    ("v4-refused-v6-answers", True, "http", None, 0.0, 0.25),
    ("v4-silent-v6-answers", True, "http", "silent", 0.30, 1.5),
]


@pytest.mark.parametrize("case", RACE_CASES, ids=[c[0] for c in RACE_CASES])
def test_dual_stack_race(in_netns, case):
    _, ipv4_first, v6, v4, low, high = case
    port = 8080
    http, silent = [], []
    for host, kind in (("::1", v6), ("127.0.0.1", v4)):
        if kind == "http":
            http.append((host, port, BODY))
        elif kind == "silent":
            silent.append((host, port))
    rig = netns.Rig(hosts=["::1 dual.test", "127.0.0.1 dual.test"], ipv4_first=ipv4_first,
                    http=http, silent=silent)
    url = f"http://dual.test:{port}/"
    res = in_netns(rig, url)
    secs = assert_success(res.results[0], len(BODY), url)
    assert low <= secs <= high, res.describe()


def test_both_families_failing_report_the_first_familys_error(in_netns):
    rig = netns.Rig(hosts=["::1 dual.test", "127.0.0.1 dual.test"])
    res = in_netns(rig, "http://dual.test:8080/")
    assert res.results == [
        f'Get "http://dual.test:8080/": dial tcp [::1]:8080: {REFUSED}']


def test_many_urls_on_a_dual_stack_name_with_a_silent_family(in_netns):
    # Every URL runs its own race on the task's strand; none of them may wait longer than the
    # head start, and none may crash when the other family wins while it still waits.
    rig = netns.Rig(hosts=["::1 dual.test", "127.0.0.1 dual.test"],
                    http=[("127.0.0.1", 8080, BODY)], silent=[("::1", 8080)])
    urls = [f"http://dual.test:8080/{i}" for i in range(50)]
    res = in_netns(rig, *urls)
    for url in urls:
        secs = assert_success(by_url(res)[url], len(BODY), url)
        assert secs < 1.5, res.describe()


# ---------------------------------------------------------------------------------------------
# Unreachable networks and names whose every address fails

def test_unreachable_network(in_netns):
    # lo holds 127.0.0.1/32 only: 127.0.0.9 has no route at all.
    rig = netns.Rig(narrow_loopback=True, hosts=["127.0.0.9 gone.test"])
    res = in_netns(rig, "http://gone.test:8080/", "http://127.0.0.9:8080/", "http://[::2]:8080/")
    assert sorted(res.results) == sorted([
        f'Get "http://gone.test:8080/": dial tcp 127.0.0.9:8080: {UNREACHABLE}',
        f'Get "http://127.0.0.9:8080/": dial tcp 127.0.0.9:8080: {UNREACHABLE}',
        f'Get "http://[::2]:8080/": dial tcp [::2]:8080: {UNREACHABLE}',
    ])


def test_a_family_without_a_route_does_not_hold_up_the_other(in_netns):
    rig = netns.Rig(narrow_loopback=True, hosts=["::2 half.test", "127.0.0.1 half.test"],
                    http=[("127.0.0.1", 8080, BODY)])
    url = "http://half.test:8080/"
    secs = assert_success(in_netns(rig, url).results[0], len(BODY), url)
    assert secs < 0.25


def test_every_address_failing_names_the_first_failure(in_netns):
    # Addresses in the hosts file's order: a refused one, then one without a route.
    rig = netns.Rig(narrow_loopback=True, addresses=["127.0.0.2/32"],
                    hosts=["127.0.0.2 multi.test", "127.0.0.1 multi.test"])
    res = in_netns(rig, "http://multi.test:8080/")
    assert res.results == [
        f'Get "http://multi.test:8080/": dial tcp 127.0.0.2:8080: {REFUSED}']


# ---------------------------------------------------------------------------------------------
# The DNS server's answers

def test_dns_answers_and_failures(in_netns):
    rig = netns.Rig(
        dns={
            "both.test": {"a": ["127.0.0.1"], "aaaa": ["::1"]},
            "v4.test": {"a": ["127.0.0.1"]},
            "broken.test": {"servfail": True},
            "empty.test": {},
        },
        http=[("127.0.0.1", 8080, BODY), ("::1", 8080, BODY)])
    urls = ["http://both.test:8080/", "http://v4.test:8080/", "http://broken.test:8080/",
            "http://nowhere.test:8080/", "http://empty.test:8080/"]
    lines = by_url(in_netns(rig, *urls))
    assert_success(lines["http://both.test:8080/"], len(BODY), "http://both.test:8080/")
    assert_success(lines["http://v4.test:8080/"], len(BODY), "http://v4.test:8080/")
    errors = {line for line in lines.values() if line.startswith("Get ")}
    assert errors == {
        f'Get "http://broken.test:8080/": dial tcp: lookup broken.test: {LOOKUP_TRY_AGAIN}',
        'Get "http://nowhere.test:8080/": dial tcp: lookup nowhere.test: no such host',
        'Get "http://empty.test:8080/": dial tcp: lookup empty.test: no such host',
    }


def test_slow_dns_within_the_time_limit(in_netns):
    rig = netns.Rig(dns={"slow.test": {"a": ["127.0.0.1"], "delay": 2.0}}, resolver=(5, 1),
                    http=[("127.0.0.1", 8080, BODY)])
    url = "http://slow.test:8080/"
    secs = assert_success(in_netns(rig, url).results[0], len(BODY), url)
    assert 2.0 <= secs < 4.0


def test_lookups_run_at_once(in_netns):
    # 200 names, each answered 300 ms after it is asked: one lookup's time, not 200 of them.
    names = {f"n{i}.test": {"a": ["127.0.0.1"], "delay": 0.3} for i in range(200)}
    rig = netns.Rig(dns=names, http=[("127.0.0.1", 8080, BODY)])
    urls = [f"http://{name}:8080/" for name in names]
    res = in_netns(rig, *urls)
    for url in urls:
        assert_success(by_url(res)[url], len(BODY), url)
    assert res.elapsed < 3.0, res.describe()


def test_names_that_never_answer_hold_up_no_other(in_netns):
    # More silent names, first on the command line, than the 512 lookup threads there once
    # were: each holds its thread until the system resolver gives up (2 s here). The names
    # that answer must not queue behind them, so every one of their lines comes before the
    # first silent name's line; with too few threads they came after 512 of them.
    silent = [f"s{i}.test" for i in range(600)]
    quick = [f"q{i}.test" for i in range(50)]
    dns = {name: {"never": True} for name in silent}
    dns.update({name: {"a": ["127.0.0.1"]} for name in quick})
    rig = netns.Rig(dns=dns, resolver=(2, 1), http=[("127.0.0.1", 8080, BODY)])
    urls = [f"http://{name}:8080/" for name in silent + quick]
    res = in_netns(rig, *urls)
    kinds = ["silent" if line.startswith("Get ") else "quick" for line in res.results]
    assert kinds == ["quick"] * len(quick) + ["silent"] * len(silent), res.describe()
    lines = by_url(res)
    for url in urls[len(silent):]:
        assert_success(lines[url], len(BODY), url)
    assert sorted(res.results[len(quick):]) == sorted(
        f'Get "http://{name}:8080/": dial tcp: lookup {name}: {LOOKUP_TRY_AGAIN}'
        for name in silent)


def test_urls_on_one_name_share_its_lookup(in_netns):
    rig = netns.Rig(dns={"shared.test": {"a": ["127.0.0.1"], "delay": 0.3}},
                    http=[("127.0.0.1", 8080, BODY)])
    urls = [f"http://shared.test:8080/{i}" for i in range(30)]
    res = in_netns(rig, *urls)
    for url in urls:
        assert_success(by_url(res)[url], len(BODY), url)
    assert sorted(res.dns_queries) == [("shared.test", "A"), ("shared.test", "AAAA")]


def test_a_name_that_is_never_answered_times_out_alone(in_netns):
    # The resolver would wait 2 x 30 s; the URL gives up at its 30 s limit, and the other URLs
    # do not wait for it.
    rig = netns.Rig(dns={"never.test": {"never": True},
                         "quick.test": {"a": ["127.0.0.1"]}},
                    resolver=(30, 2), http=[("127.0.0.1", 8080, BODY)])
    res = in_netns(rig, "http://never.test:8080/", "http://quick.test:8080/", timeout=90)
    secs = assert_success(res.results[0], len(BODY), "http://quick.test:8080/")
    assert secs < 1.0
    assert res.results[1] == 'Get "http://never.test:8080/": dial tcp: lookup never.test: i/o timeout'
    assert 29.5 <= res.elapsed < 33, res.describe()

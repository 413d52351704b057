#!/usr/bin/python3
"""The report builder: /usr/bin/python3 -m pytest bench/test_report.py -q

The first table was written by the shell version of this benchmark for the same rows; the
report must keep its lines, which earlier results in bench/README.md are quoted from.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from report import Row, build  # noqa: E402

# Every branch of the bars: a missed time and memory bar (10k), the base rows of the flat
# memory bars, HTTP/2 against HTTP/1.1 on the same link, and dns.
ROWS = [
    Row("1k", "fanfetch", 0.0900, 0.0020, 0.0880, 7885),
    Row("1k", "curl", 0.1450, 0.0050, 0.1390, 20582),
    Row("10k", "fanfetch", 0.9880, 0.0150, 0.6770, 45000),
    Row("10k", "curl", 0.8450, 0.0170, 0.8280, 40652),
    Row("gzip", "fanfetch", 2.0050, 0.2280, 1.8230, 6451),
    Row("gzip", "curl", 5.7770, 0.4260, 5.2850, 10956),
    Row("gzip-base", "fanfetch", None, None, None, 6041),
    Row("h2big", "fanfetch", 1.6530, 0.0210, 1.6290, 10854),
    Row("h2big", "curl", 1.7200, 0.0350, 1.6970, 12697),
    Row("h2big-base", "fanfetch", None, None, None, 9728),
    Row("longlink-h2-0ms", "fanfetch", 1.374, 0.1, 1.2, 11059),
    Row("longlink-h2-0ms", "curl", 1.626, 0.1, 1.5, 12800),
    Row("longlink-h1-0ms", "fanfetch", 1.362, 0.1, 1.3, 9830),
    Row("longlink-h1-0ms", "curl", 1.416, 0.1, 1.4, 12800),
    Row("dns", "fanfetch", 1.292, 0.144, 1.161, 24576),
    Row("dns", "curl", 2.954, 0.263, 2.493, 23347),
]

EXPECTED = """\
| scenario | tool | wall s, mean ± sd | min s | peak MiB | ratio: time | min | memory |
|---|---|---|---|---|---|---|---|
| 1k | fanfetch | 0.090 ± 0.002 | 0.088 | 7.7 | 0.62 | 0.63 | 0.38 |
| 1k | curl | 0.145 ± 0.005 | 0.139 | 20.1 | | | |
| 10k | fanfetch | 0.988 ± 0.015 | 0.677 | 43.9 | 1.17 | 0.82 | 1.11 |
| 10k | curl | 0.845 ± 0.017 | 0.828 | 39.7 | | | |
| gzip | fanfetch | 2.005 ± 0.228 | 1.823 | 6.3 | 0.35 | 0.34 | 0.59 |
| gzip | curl | 5.777 ± 0.426 | 5.285 | 10.7 | | | |
| h2big | fanfetch | 1.653 ± 0.021 | 1.629 | 10.6 | 0.96 | 0.96 | 0.85 |
| h2big | curl | 1.720 ± 0.035 | 1.697 | 12.4 | | | |
| dns | fanfetch | 1.292 ± 0.144 | 1.161 | 24.0 | 0.44 | 0.47 | 1.05 |
| dns | curl | 2.954 ± 0.263 | 2.493 | 22.8 | | | |
| longlink-h2-0ms | fanfetch | 1.374 ± 0.100 | 1.200 | 10.8 | 0.85 | 0.80 | 0.86 |
| longlink-h2-0ms | curl | 1.626 ± 0.100 | 1.500 | 12.5 | | | |
| longlink-h1-0ms | fanfetch | 1.362 ± 0.100 | 1.300 | 9.6 | 0.96 | 0.93 | 0.77 |
| longlink-h1-0ms | curl | 1.416 ± 0.100 | 1.400 | 12.5 | | | |
| gzip-base | fanfetch, one small file | | | 5.9 | | | |
| h2big-base | fanfetch, one small file over HTTP/2 | | | 9.5 | | | |

| scenario | bar | result |
|---|---|---|
| 1k | time < curl (0.62×) | met |
| 10k | time ≤ 1.10× curl (1.17×) | MISSED |
| 10k | no error lines (every run checked) | met |
| 10k | peak memory ≤ curl (43.9 vs 39.7 MiB) | MISSED |
| gzip | time ≤ 0.50× curl (0.35×) | met |
| gzip | flat memory: peak ≤ one-small-file peak + 8 MiB (6.3 vs 5.9 MiB) | met |
| h2big | time ≤ curl (0.96×) | met |
| h2big | no error lines (every run checked) | met |
| h2big | peak memory ≤ curl (10.6 vs 12.4 MiB) | met |
| h2big | flat memory: peak ≤ one-small-file HTTP/2 peak + 8 MiB (10.6 vs 9.5 MiB) | met |
| longlink-h2-0ms | time ≤ 1.2× curl (0.85×) | met |
| longlink-h2-0ms | time ≤ 1.2× fanfetch over HTTP/1.1 (1.01×) | met |
| longlink-h2-0ms | peak memory ≤ curl (10.8 vs 12.5 MiB) | met |
| dns | time ≤ curl (0.44×) | met |
| dns | time < 2 s (1.29 s) | met |
| dns | no error lines (every run checked) | met |
"""


def test_report_keeps_the_lines_of_earlier_runs():
    assert build(ROWS) == EXPECTED


def test_throughput_rows_and_the_new_scenarios_bars():
    rows = [
        Row("100k", "fanfetch", 9.0, 0.5, 8.5, 204800),
        Row("100k", "curl", 10.0, 0.5, 9.0, 102400),
        Row("big2g", "fanfetch", 1.0, 0.1, 0.9, 9216, nbytes=2 << 30, user=0.25, system=0.75),
        Row("big2g", "curl", 2.0, 0.1, 1.9, 12288, nbytes=2 << 30, user=0.5, system=1.25),
    ]
    text = build(rows)
    assert "| 100k | fanfetch | 9.000 ± 0.500 | 8.500 | 200.0 | 0.90 | 0.94 | 2.00 |" in text
    # 2 GiB in 1 s and in 2 s, in units of 10^9 bytes.
    assert ("| scenario | tool | GB/s | user s | sys s |\n|---|---|---|---|---|\n"
            "| big2g | fanfetch | 2.15 | 0.25 | 0.75 |\n"
            "| big2g | curl | 1.07 | 0.50 | 1.25 |\n") in text
    assert text.endswith("| 100k | no error lines (every run checked) | met |\n"
                         "| big2g | no error lines (every run checked) | met |\n")


def test_scenarios_named_with_their_round_trip_have_rows():
    rows = [
        Row("h2hosts-100ms", "fanfetch", 0.5, 0.02, 0.48, 9216),
        Row("h2hosts-100ms", "curl", 0.6, 0.03, 0.55, 12288),
    ]
    text = build(rows)
    assert "| h2hosts-100ms | fanfetch | 0.500 ± 0.020 | 0.480 | 9.0 | 0.83 | 0.87 | 0.75 |" in text
    assert "| h2hosts-100ms | curl | 0.600 ± 0.030 | 0.550 | 12.0 | | | |" in text
    assert text.endswith("| h2hosts-100ms | time ≤ curl (0.83×) | met |\n"
                         "| h2hosts-100ms | peak memory ≤ curl (9.0 vs 12.0 MiB) | met |\n")


def test_wait1s_bars_count_memory_per_waiting_fetch_above_one_fetch():
    def rows(fanfetch_s, fanfetch_kib):
        return [Row("wait1s", "fanfetch", fanfetch_s, 0.02, fanfetch_s - 0.03, fanfetch_kib),
                Row("wait1s", "curl", 4.15, 0.02, 4.13, 20480),
                Row("wait1s-base", "fanfetch", None, None, None, 6144)]

    # (12,288 - 6,144) KiB over 1,000 fetches: 6.1 KiB each.
    text = build(rows(1.151, 12288))
    assert "| wait1s-base | fanfetch, one URL | | | 6.0 | | | |" in text
    assert text.endswith("| wait1s | time ≤ 1.10 s (1.151 s) | MISSED |\n"
                         "| wait1s | ≤ 4 KiB per waiting fetch (6.1 KiB) | MISSED |\n")
    # 4,000 KiB above the base is exactly 4 KiB per fetch.
    assert build(rows(1.1, 10144)).endswith("| wait1s | time ≤ 1.10 s (1.100 s) | met |\n"
                                            "| wait1s | ≤ 4 KiB per waiting fetch (4.0 KiB) | met |\n")


def test_reference_line_gives_fanfetch_over_h2load_and_its_bar():
    def rows(fanfetch_s):
        return [Row("10k", "fanfetch", fanfetch_s, 0.02, fanfetch_s - 0.1, 11059),
                Row("10k", "curl", 1.2, 0.1, 1.0, 37888),
                Row("10k", "h2load", 0.4, 0.05, 0.3, None),
                Row("1k", "fanfetch", 0.08, 0.01, 0.07, 7168),
                Row("1k", "curl", 0.2, 0.01, 0.18, 20480),
                Row("1k", "h2load", 0.05, 0.01, 0.04, None)]

    text = build(rows(0.7))
    # The reference follows its scenario's pair; its memory cells stay empty.
    assert ("| 1k | curl | 0.200 ± 0.010 | 0.180 | 20.0 | | | |\n"
            "| 1k | h2load (reference), fanfetch ÷ it → | 0.050 ± 0.010 | 0.040 | | 1.60 | 1.75 | |\n"
            "| 10k | fanfetch | 0.700 ± 0.020 | 0.600 | 10.8 | 0.58 | 0.60 | 0.29 |\n") in text
    assert "| 10k | h2load (reference), fanfetch ÷ it → | 0.400 ± 0.050 | 0.300 | | 1.75 | 2.00 | |\n" in text
    assert "| 10k | time ≤ 1.50× h2load, the reference (1.75×) | MISSED |\n" in text
    # Exactly 1.5× the reference meets the bar.
    assert "| 10k | time ≤ 1.50× h2load, the reference (1.50×) | met |\n" in build(rows(0.6))


def test_many_urls_to_one_host_have_their_own_table_with_cpu_per_url():
    def rows(label, ssl):
        return [Row(label, "fanfetch", 0.030, 0.004, 0.024, 11878, median=0.025, urls=200,
                    cpu=0.030, ssl=ssl),
                Row(label, "curl", 0.420, 0.012, 0.410, 28672, median=0.400, urls=200,
                    cpu=0.410, ssl=ssl),
                Row(label, "wget2", 0.053, 0.001, 0.052, 26522, median=0.050, urls=200,
                    cpu=0.230, ssl=ssl)]

    text = build(rows("https1", "system") + rows("https1-stock", "OPENSSL_CONF=/dev/null"))
    assert ("| scenario | TLS settings | tool | wall s, median | mean ± sd | CPU s, user+sys "
            "| CPU ms per URL | peak MiB | fanfetch ÷ it, wall |\n"
            "|---|---|---|---|---|---|---|---|---|\n"
            "| https1 | system | fanfetch | 0.025 | 0.030 ± 0.004 | 0.030 | 0.150 | 11.6 |  |\n"
            "| https1 | system | curl | 0.400 | 0.420 ± 0.012 | 0.410 | 2.050 | 28.0 | 0.06 |\n"
            "| https1 | system | wget2 | 0.050 | 0.053 ± 0.001 | 0.230 | 1.150 | 25.9 | 0.50 |\n"
            "| https1-stock | OPENSSL_CONF=/dev/null | fanfetch | 0.025 |") in text
    # The main table and the bars keep https1 with the system's settings only.
    assert "| https1 | fanfetch | 0.030 ± 0.004 | 0.024 | 11.6 | 0.07 | 0.06 | 0.41 |\n" in text
    assert "| https1-stock | fanfetch | 0.030" not in text
    assert "| https1 | time ≤ curl (0.07×) | met |" in text


def test_the_lossy_link_has_its_own_table_with_spread_and_connections_and_bars():
    def rows(label, link, fanfetch_median):
        extra = {"urls": 200, "ssl": "system", "link": link}
        return [Row(label, "fanfetch", 0, 0, fanfetch_median - 0.1, 11878,
                    median=fanfetch_median, high=fanfetch_median + 2.0, cpu=0.040,
                    connections=1, retransmits=(2.0, 3.4), **extra),
                Row(label, "curl", 0, 0, 1.2, 33792, median=1.5, high=3.75, cpu=0.650,
                    connections=200, retransmits=(16.2, 12.0), **extra),
                Row(label, "wget2", 0, 0, 1.25, 32768, median=1.3, high=1.5, cpu=None,
                    connections=200, retransmits=None, **extra)]

    text = build(rows("h2-50ms-link", "50 ms, no loss", 0.4)
                 + rows("h2-loss1", "50 ms, 1% loss", 1.5)
                 + rows("h2-loss5", "50 ms, 5% loss", 3.0))
    assert text.startswith("| scenario | link | tool | wall s, median | min–max | CPU ms per URL")
    assert ("| scenario | link | tool | wall s, median | min–max | CPU ms per URL | peak MiB "
            "| connections | sent again: client / server | fanfetch ÷ it, wall |\n"
            "|---|---|---|---|---|---|---|---|---|---|\n"
            "| h2-50ms-link | 50 ms, no loss | fanfetch | 0.400 | 0.300–2.400 | 0.200 | 11.6 | 1 "
            "| 2 / 3 |  |\n"
            "| h2-50ms-link | 50 ms, no loss | curl | 1.500 | 1.200–3.750 | 3.250 | 33.0 | 200 "
            "| 16 / 12 | 0.27 |\n"
            "| h2-50ms-link | 50 ms, no loss | wget2 | 1.300 | 1.250–1.500 |  | 32.0 | 200 |  "
            "| 0.31 |\n") in text
    # Not in the table of many URLs to one host, nor in the main table.
    assert "| h2-loss1 | system |" not in text and "| h2-loss1 | fanfetch |" not in text
    # The clean link has no time bar; a lossy one is held to curl's median, equal included.
    assert text.endswith("| h2-50ms-link | no error lines (every run checked) | met |\n"
                         "| h2-loss1 | median time ≤ curl (1.00×) | met |\n"
                         "| h2-loss1 | no error lines (every run checked) | met |\n"
                         "| h2-loss5 | median time ≤ curl (2.00×) | MISSED |\n"
                         "| h2-loss5 | no error lines (every run checked) | met |\n")

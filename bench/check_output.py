#!/usr/bin/python3
"""Checks what one fanfetch run printed against the URLs it was given.

    check_output.py URLFILE SIZE OUTPUT...

Every line but the last must be a success line, "<secs>s <bytes> <url>" (seconds with two
decimals, the byte count right-aligned), for a URL of URLFILE, each URL exactly once, with a
body of SIZE bytes (SIZE "-" skips that check). The last line must be "<secs>s elapsed".
Prints one line per faulty output and exits 1 if there is any.
"""

import re
import sys

SUCCESS = re.compile(r"^ *(\d+\.\d\d)s +(\d+) (\S+)$")
ELAPSED = re.compile(r"^\d+\.\d\ds elapsed$")


def problems(text, urls, size):
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines or not ELAPSED.match(lines[-1]):
        yield "last line is not the elapsed line: %r" % (lines[-1] if lines else "")
        results = lines
    else:
        results = lines[:-1]

    errors = [l for l in results if not SUCCESS.match(l)]
    if errors:
        yield "%d error lines, first: %s" % (len(errors), errors[0])

    seen = {}
    wrong_size = []
    for l in results:
        m = SUCCESS.match(l)
        if not m:
            continue
        seen[m.group(3)] = seen.get(m.group(3), 0) + 1
        if size is not None and int(m.group(2)) != size:
            wrong_size.append(l)
    if wrong_size:
        yield "%d bodies are not %d bytes, first: %s" % (len(wrong_size), size, wrong_size[0])

    twice = [u for u, n in seen.items() if n > 1]
    if twice:
        yield "%d URLs reported more than once, first: %s" % (len(twice), twice[0])
    missing = [u for u in urls if u not in seen]
    if missing and not errors:
        yield "%d URLs have no line, first: %s" % (len(missing), missing[0])
    unknown = [u for u in seen if u not in urls]
    if unknown:
        yield "%d lines name URLs that were not given, first: %s" % (len(unknown), unknown[0])


def check(urls, size, paths):
    """Yields "<path>: <problem>" for each problem in each output file; `urls` is a set."""
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            for p in problems(f.read(), urls, size):
                yield "%s: %s" % (path, p)


def main():
    urls = set(open(sys.argv[1]).read().split())
    size = None if sys.argv[2] == "-" else int(sys.argv[2])
    failed = False
    for line in check(urls, size, sys.argv[3:]):
        print(line)
        failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

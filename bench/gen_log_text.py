#!/usr/bin/env python3
"""Writes exactly SIZE bytes of made-up service log lines to standard output.

The text is meant to compress like real logs (gzip -6 gets it to a fifth or so), not like a
run of one repeated byte: timestamps advance, request ids, durations and paths vary, and the
message words come from a skewed vocabulary. It is deterministic for a given seed, so a cached
copy can be recreated byte for byte.

    gen_log_text.py SIZE [SEED]
"""

import random
import sys

CHUNK_LINES = 20000


def vocabulary(rng):
    consonants = "bcdfghjklmnprstvwz"
    vowels = "aeiou"
    words = set()
    while len(words) < 4000:
        n = rng.choice((1, 2, 2, 3, 3, 4))
        words.add("".join(rng.choice(consonants) + rng.choice(vowels) for _ in range(n)))
    words = sorted(words)
    # Zipf-like weights: a few words are everywhere, most are rare.
    weights = [1.0 / (i + 1) for i in range(len(words))]
    return words, weights


def main():
    size = int(sys.argv[1])
    rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
    words, weights = vocabulary(rng)
    levels = ["INFO"] * 12 + ["DEBUG"] * 6 + ["WARN"] * 2 + ["ERROR"]
    services = ["api", "auth", "billing", "cache", "db-proxy", "feed", "gateway", "indexer",
                "mailer", "search", "session", "storage", "thumbnailer", "worker"]
    methods = ["GET"] * 8 + ["POST"] * 3 + ["PUT", "DELETE", "PATCH"]
    statuses = ["200"] * 30 + ["201", "204", "301", "304", "400", "401", "403", "404", "404",
                               "409", "429", "500", "502", "503"]
    out = sys.stdout.buffer
    left = size
    t = 1_700_000_000.0
    while left > 0:
        n = CHUNK_LINES
        msg_words = rng.choices(words, weights, k=n * 7)
        path_words = rng.choices(words, weights, k=n * 2)
        lines = []
        for i in range(n):
            t += rng.expovariate(400.0)
            secs = int(t)
            hh, mm, ss = (secs // 3600) % 24, (secs // 60) % 60, secs % 60
            k = 3 + (i % 5)
            msg = " ".join(msg_words[i * 7:i * 7 + k])
            lines.append(
                "2024-03-%02d %02d:%02d:%02d.%06d %-5s %s[%d] req=%016x %s /%s/%s/%d %s %dms %s\n" % (
                    1 + (secs // 86400) % 28, hh, mm, ss, int((t % 1) * 1e6),
                    rng.choice(levels), rng.choice(services), rng.randrange(1000, 40000),
                    rng.getrandbits(64), rng.choice(methods), path_words[2 * i],
                    path_words[2 * i + 1], rng.randrange(100000), rng.choice(statuses),
                    int(rng.lognormvariate(3, 1.2)), msg))
        data = "".join(lines).encode()
        if len(data) > left:
            data = data[:left]
        out.write(data)
        left -= len(data)
    out.flush()


if __name__ == "__main__":
    main()

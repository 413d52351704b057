"""What the benchmark says on standard error, and how it gives up."""

import sys


class Failed(Exception):
    """Stops the run: the message says what went wrong and where to look."""


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)

"""The parts of error texts that are the operating system's own, per platform: on Linux
strerror's words after the system call's name, on Windows the call's Windows name and
FormatMessage's English text. Everything else in a text is the program's own and is compared
whole on every platform.

fanfetch.exe runs under wine in these tests, and wine's FormatMessage has its own, shorter
messages for socket errors ("Connection refused." where Windows says "No connection could be
made because the target machine actively refused it."): on Windows the system's part of a
text is therefore wine's words, while the Windows column keeps what Windows itself shows."""

from support.runner import WINDOWS


def by_platform(linux, windows):
    """The Linux or the Windows form, for the binary under test."""
    return windows if WINDOWS else linux


def system_words(linux, windows, wine):  # pylint: disable=unused-argument
    """A system message: strerror's on Linux; on Windows wine's, which runs fanfetch.exe in
    these tests (`windows`, Windows' own text, is kept beside it for the reader)."""
    return wine if WINDOWS else linux


#: A connection refused by a closed port.
REFUSED = by_platform("connect: ", "connectex: ") + system_words(
    "Connection refused",
    "No connection could be made because the target machine actively refused it.",
    "Connection refused.")

_RESET = system_words(
    "Connection reset by peer",
    "An existing connection was forcibly closed by the remote host.",
    "Connection reset by peer.")
#: A connection to an address without a route.
UNREACHABLE = by_platform("connect: ", "connectex: ") + system_words(
    "Network is unreachable",
    "A socket operation was attempted to an unreachable network.",
    # Wine has no message for it: the program's own fallback, the code.
    "error 10051")

#: A name lookup whose DNS server failed (SERVFAIL): the resolver's message, after the name.
LOOKUP_TRY_AGAIN = system_words(
    "Temporary failure in name resolution",
    "This is usually a temporary error during hostname resolution and means that the local "
    "server did not receive a response from an authoritative server.",
    "Nonauthoritative host not found.")

#: A read that met a reset connection.
READ_RESET = by_platform("read: ", "wsarecv: ") + _RESET
#: A write that met a reset connection.
WRITE_RESET = by_platform("write: ", "wsasend: ") + _RESET

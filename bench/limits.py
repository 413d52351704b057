"""The kernel's accept queues and the open-files limit, raised for the run.

10,000 connections at once need deep accept queues on the server and a descriptor per
connection on each side. The kernel settings are put back by restore(); the open-files limit
is this process's own and goes with it (children inherit it).
"""

import resource
from pathlib import Path

from console import log

SYSCTLS = (("net.core.somaxconn", 65535), ("net.ipv4.tcp_max_syn_backlog", 65535))
# Enough for 10k's connections on both sides, if the kernel allows that many.
WANT_OPEN_FILES = 262144


def _path(key):
    return Path("/proc/sys") / key.replace(".", "/")


class Limits:
    def __init__(self):
        self._restore = []  # (key, old value) to put back

    def raise_all(self, need_open_files):
        for key, want in SYSCTLS:
            self._raise_sysctl(key, want)
        self._raise_open_files(need_open_files)
        log(f"limits: open files {resource.getrlimit(resource.RLIMIT_NOFILE)[0]}, "
            f"somaxconn {_read(SYSCTLS[0][0])}, tcp_max_syn_backlog {_read(SYSCTLS[1][0])}")

    def restore(self):
        for key, old in reversed(self._restore):
            try:
                _path(key).write_text(f"{old}\n")
            except OSError:
                pass
        self._restore = []

    def _raise_sysctl(self, key, want):
        try:
            cur = int(_read(key))
        except (OSError, ValueError):
            log(f"cannot read {key}")
            return
        if cur >= want:
            return
        try:
            _path(key).write_text(f"{want}\n")
        except OSError:
            log(f"cannot raise {key} from {cur} to {want} (needs root): deep accept queues are not "
                "guaranteed, and 10k may see refused or slow connections")
            return
        self._restore.append((key, cur))
        log(f"raised {key} from {cur} to {want} (restored on exit)")

    @staticmethod
    def _raise_open_files(need):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = WANT_OPEN_FILES
        try:
            want = min(want, int(Path("/proc/sys/fs/nr_open").read_text()))
        except (OSError, ValueError):
            pass
        if hard < want:
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, want))
                hard = want
            except (OSError, ValueError):
                log(f"cannot raise the hard open-files limit {hard} to {want} (needs root with "
                    f"CAP_SYS_RESOURCE); using {hard}")
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        except (OSError, ValueError):
            pass
        if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < need:
            log(f"open files limit {resource.getrlimit(resource.RLIMIT_NOFILE)[0]} is too low "
                "for 10k")


def open_files_hard():
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


def _read(key):
    return _path(key).read_text().strip()

"""The files nginx serves, generated once into the cache and kept between runs.

The layout is fixed, so that a cache made by an earlier run is used as it is (the 1 GiB of
log text takes minutes to generate):

    small-v1/f/0 ... f/9999, .complete  10,000 files of 1 KiB, distinct contents
    gz-v1/log.txt.gz                    1 GiB (2^30 bytes) of log text, gzip -6
    big-v1/log.txt                      that text decoded
    big-v1/long.txt, one-mib.txt        its first 256 MiB and 1 MiB (longlink, longlink200)
    big2g-v1/log.txt                    big-v1/log.txt twice: 2 GiB (big2g)

A file appears under its name only when it is whole: each is written under a temporary name
and renamed.
"""

import os
import shutil
import subprocess
from pathlib import Path

from console import Failed, log

HERE = Path(__file__).resolve().parent

SMALL_FILES = 10000     # /f/0 .. /f/9999
SMALL_SIZE = 1024       # bytes in each
GZIP_DECODED = 1 << 30
BIG_SIZE = 1 << 30
LONG_SIZE = 256 << 20   # longlink: the first 256 MiB of the big body
MANY_SIZE = 1 << 20     # longlink200: 200 URLs of one 1 MiB body
BIG2G_SIZE = 2 << 30    # big2g: the big body twice


class Data:
    """Where each kind of file lives under `cache`; make_*() generate what is missing."""

    def __init__(self, cache):
        self.cache = Path(cache)
        self.small_root = self.cache / "small-v1"
        self.gzip_root = self.cache / "gz-v1"
        self.big_root = self.cache / "big-v1"
        self.big2g_root = self.cache / "big2g-v1"

    def make_small_files(self):
        d = self.small_root
        if (d / ".complete").exists():
            return
        log(f"generating {SMALL_FILES} files of {SMALL_SIZE} bytes in {d}")
        shutil.rmtree(d, ignore_errors=True)
        (d / "f").mkdir(parents=True)
        for i in range(SMALL_FILES):
            line = b"file %d of %d; " % (i, SMALL_FILES)
            body = (line * (SMALL_SIZE // len(line) + 1))[:SMALL_SIZE - 1] + b"\n"
            (d / "f" / str(i)).write_bytes(body)
        (d / ".complete").touch()

    def make_gzip_file(self):
        final = self.gzip_root / "log.txt.gz"
        if final.exists():
            return
        log(f"generating 1 GiB of log text, gzip -6 (once; a few minutes) into {self.gzip_root}")
        self.gzip_root.mkdir(parents=True, exist_ok=True)
        tmp = final.with_name(final.name + ".tmp")
        with open(tmp, "wb") as out:
            gen = subprocess.Popen(["/usr/bin/python3", str(HERE / "gen_log_text.py"),
                                    str(GZIP_DECODED), "1"], stdout=subprocess.PIPE)
            gz = subprocess.run(["gzip", "-6", "-n"], stdin=gen.stdout, stdout=out)
            gen.stdout.close()
            if gen.wait() != 0 or gz.returncode != 0:
                raise Failed(f"generating {tmp} failed")
        tmp.rename(final)

    def make_big_file(self):
        """The plain 1 GiB body: the gzip scenario's text decoded (or generated when that is
        not there yet)."""
        final = self.big_root / "log.txt"
        if final.exists():
            return
        self.big_root.mkdir(parents=True, exist_ok=True)
        tmp = final.with_name("log.txt.tmp")
        gz = self.gzip_root / "log.txt.gz"
        with open(tmp, "wb") as out:
            if gz.exists():
                log(f"decoding the gzip scenario's log text into {self.big_root} (once)")
                cmd = ["gzip", "-dc", str(gz)]
            else:
                log(f"generating 1 GiB of log text into {self.big_root} (once; a few minutes)")
                cmd = ["/usr/bin/python3", str(HERE / "gen_log_text.py"), str(BIG_SIZE), "1"]
            if subprocess.run(cmd, stdout=out).returncode != 0:
                raise Failed(f"making {tmp} failed")
        _check_size(tmp, BIG_SIZE)
        tmp.rename(final)

    def make_long_files(self):
        """The longlink bodies: the start of the big body."""
        self.make_big_file()
        src = self.big_root / "log.txt"
        _write_prefix(src, self.big_root / "long.txt", LONG_SIZE)
        _write_prefix(src, self.big_root / "one-mib.txt", MANY_SIZE)

    def make_big2g_file(self):
        """2 GiB of plain text: the big body twice. No gzip is involved, so repeated text
        costs the transfer as much as any other bytes."""
        final = self.big2g_root / "log.txt"
        if final.exists():
            return
        self.make_big_file()
        log(f"writing the 1 GiB log text twice into {self.big2g_root} (once)")
        self.big2g_root.mkdir(parents=True, exist_ok=True)
        tmp = final.with_name("log.txt.tmp")
        with open(tmp, "wb") as out:
            for _ in range(2):
                with open(self.big_root / "log.txt", "rb") as src:
                    shutil.copyfileobj(src, out, 1 << 20)
        _check_size(tmp, BIG2G_SIZE)
        tmp.rename(final)


def _write_prefix(src, dst, size):
    if dst.exists():
        return
    tmp = dst.with_name(dst.name + ".tmp")
    with open(src, "rb") as f, open(tmp, "wb") as out:
        out.write(f.read(size))
    _check_size(tmp, size)
    tmp.rename(dst)


def _check_size(path, size):
    got = os.stat(path).st_size
    if got != size:
        raise Failed(f"{path} is {got} bytes, not {size}")

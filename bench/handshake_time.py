"""Time of many TLS handshakes: fanfetch binaries side by side against a local nginx.

nginx serves one small file over TLS 1.2 and 1.3 (HTTP/1.1 only, a P-256 certificate, as in
bench/run.sh); each run fetches it under --count distinct URLs from that one origin, so after
the first connection tells that the server speaks HTTP/1.1 every other URL dials and
handshakes its own connection at once. hyperfine times each binary (wall, user and system
CPU), with the system's OpenSSL settings and with OPENSSL_CONF=/dev/null for fanfetch (nginx
keeps the system's in both).

  /usr/bin/python3 bench/handshake_time.py --runs 20 before=/tmp/fanfetch-old after=build/default/fanfetch

Only 127.0.0.1 is used; nginx is stopped on exit.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from support.nginx import Nginx  # noqa: E402
from support.pki import write_p256_server_files  # noqa: E402


class TlsNginx(Nginx):
    """The tests' nginx with as many workers as cores and room for every connection."""

    def _main_context(self):
        d = self.dir
        user = "user root;\n" if os.geteuid() == 0 else ""
        return textwrap.dedent(f"""\
            {user}daemon off;
            worker_processes auto;
            worker_rlimit_nofile 20000;
            pid {d}/nginx.pid;
            error_log {d}/logs/error.log warn;
            events {{ worker_connections 10000; }}
            """)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binaries", nargs="+", help="NAME=PATH of each fanfetch to time")
    ap.add_argument("--count", type=int, default=1000, help="URLs (handshakes) per run")
    ap.add_argument("--runs", type=int, default=20)
    args = ap.parse_args()
    named = [b.split("=", 1) for b in args.binaries]

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory(prefix="fanfetch-hs-") as tmp:
        ca, cert, key = write_p256_server_files(Path(tmp))
        nginx = TlsNginx(tmp, listen_extra="ssl backlog=4096", http_extra="access_log off;",
                         server_extra=f"ssl_certificate {cert}; ssl_certificate_key {key}; "
                                      "ssl_protocols TLSv1.2 TLSv1.3;")
        nginx.write("f", "x" * 1024)
        nginx.start()
        try:
            urls = [nginx.url(f"/f?{i}") for i in range(args.count)]
            env = dict(os.environ, SSL_CERT_FILE=str(ca))
            for conf, prefix in (("system settings", []), ("OPENSSL_CONF=/dev/null",
                                                           ["env", "OPENSSL_CONF=/dev/null"])):
                out = Path(tmp) / "hyperfine.json"
                cmd = ["hyperfine", "-N", "--style", "none", "--warmup", "2",
                       "--runs", str(args.runs), "--export-json", str(out)]
                for name, path in named:
                    cmd += ["-n", name, " ".join([*prefix, path, *urls])]
                subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL)
                print(f"{args.count} handshakes, fanfetch with {conf}, {args.runs} runs:")
                print(f"  {'binary':<10} {'wall s':>16} {'user s':>7} {'sys s':>7}")
                for r in json.loads(out.read_text())["results"]:
                    print(f"  {r['command']:<10} {r['mean']:>7.3f} ± {r['stddev']:.3f} "
                          f"{r['user']:>7.3f} {r['system']:>7.3f}")
        finally:
            nginx.stop()


if __name__ == "__main__":
    main()

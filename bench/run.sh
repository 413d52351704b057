#!/usr/bin/env bash
# Benchmarks fanfetch against curl on loopback. See bench/README.md.
#
#   bench/run.sh [SCENARIO...]     scenarios: small (default), all
#
# Environment:
#   FANFETCH   binary to measure (default: build/default/fanfetch, built if missing or stale)
#   TOOLS      tools to measure, default "fanfetch curl"
#   RUNS       hyperfine runs per command (default 5), WARMUP (default 1)
#   OUT        where JSON exports, raw outputs and the table go (default bench/out/DATE)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SCENARIOS=(small)

RUNS=${RUNS:-5}
WARMUP=${WARMUP:-1}
TOOLS=${TOOLS:-fanfetch curl}
OUT=${OUT:-$root/bench/out/$(date +%Y%m%d-%H%M%S)}
CURL_PARALLEL_MAX=300

work=$(mktemp -d "${TMPDIR:-/tmp}/fanfetch-bench.XXXXXX")
nginx_pid=
table=$work/table.tsv
: >"$table"

log() { printf '%s\n' "bench: $*" >&2; }
die() { log "$*"; exit 1; }

cleanup() {
  if [[ -n $nginx_pid ]]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

uses() { [[ " $TOOLS " == *" $1 "* ]]; }

# ---------------------------------------------------------------------------------------------
# Machine setup

raise_limits() {
  # Thousands of simultaneous connections need deep listen queues and many descriptors, on both
  # sides. Raising kernel settings needs root; without it the defaults stay and may show as
  # refused connections in the 10000-URL runs.
  local key want cur
  for key in net.core.somaxconn net.ipv4.tcp_max_syn_backlog; do
    want=65535
    cur=$(sysctl -n "$key" 2>/dev/null || echo 0)
    if ((cur < want)); then sysctl -qw "$key=$want" >/dev/null 2>&1 || true; fi
  done
  local nr_open
  nr_open=$(cat /proc/sys/fs/nr_open 2>/dev/null || echo 1048576)
  ulimit -Hn "$nr_open" 2>/dev/null || true
  ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true
  log "open files limit $(ulimit -n), somaxconn $(sysctl -n net.core.somaxconn 2>/dev/null || echo '?')," \
      "tcp_max_syn_backlog $(sysctl -n net.ipv4.tcp_max_syn_backlog 2>/dev/null || echo '?')"
}

need_tools() {
  local t
  for t in hyperfine /usr/bin/time nginx python3; do
    command -v "$t" >/dev/null 2>&1 || die "$t is missing: run scripts/install-deps.sh"
  done
  if uses curl; then command -v curl >/dev/null 2>&1 || die "curl is missing: run scripts/install-deps.sh"; fi
}

build_fanfetch() {
  uses fanfetch || return 0
  if [[ -n ${FANFETCH:-} ]]; then
    [[ -x $FANFETCH ]] || die "FANFETCH=$FANFETCH is not executable"
    return 0
  fi
  FANFETCH=$root/build/default/fanfetch
  log "building $FANFETCH"
  (
    cd "$root"
    [[ -f build/default/build.ninja ]] || cmake --preset default >/dev/null
    cmake --build build/default --target fanfetch -j "${BUILD_JOBS:-2}" >/dev/null
  ) || die "building fanfetch failed"
}

free_port() {
  python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# ---------------------------------------------------------------------------------------------
# nginx on loopback, everything it writes inside $work/nginx

NGINX_PORT=

start_nginx_small_files() {
  local dir=$work/nginx
  mkdir -p "$dir/html" "$dir/logs"
  # 1000 distinct files of 512 bytes: f<i> holds its own name repeated, padded to size.
  python3 - "$dir/html" <<'EOF'
import sys, os
d = sys.argv[1]
for i in range(1000):
    line = ("f%d " % i).encode()
    body = (line * (512 // len(line) + 1))[:511] + b"\n"
    with open(os.path.join(d, "f%d" % i), "wb") as f:
        f.write(body)
EOF
  # Workers may run as another user when started by root: let them read the files.
  chmod -R a+rX "$work"

  NGINX_PORT=$(free_port)
  cat >"$dir/nginx.conf" <<EOF
worker_processes auto;
worker_rlimit_nofile $(ulimit -n);
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
daemon off;

events {
    worker_connections 20000;
    multi_accept on;
}

http {
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 65s;
    keepalive_requests 1000000;
    open_file_cache max=2000 inactive=60s;

    client_body_temp_path $dir/client_body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;

    server {
        listen 127.0.0.1:$NGINX_PORT backlog=16384;
        root $dir/html;
    }
}
EOF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" &
  nginx_pid=$!
  local i
  for ((i = 0; i < 100; i++)); do
    if curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/f0"; then
      log "nginx (pid $nginx_pid) serving on 127.0.0.1:$NGINX_PORT"
      return 0
    fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$dir/logs/error.log" >&2 || true
  die "nginx did not start"
}

# ---------------------------------------------------------------------------------------------
# Measuring one URL list with every tool

# Bytes that execve needs for the argument vector and the environment, against ARG_MAX.
check_arg_max() {
  local urls=$1 need max
  need=$(python3 - "$urls" "$FANFETCH" <<'EOF'
import os, sys
args = [sys.argv[2]] + open(sys.argv[1]).read().split("\n")[:-1]
env = sum(len(k) + len(v) + 2 + 8 for k, v in os.environ.items())
print(sum(len(a) + 1 + 8 for a in args) + 8 + env + 8)
EOF
)
  max=$(getconf ARG_MAX)
  ((need < max)) || die "$(wc -l <"$urls") URLs need $need bytes of arguments; ARG_MAX is $max"
  log "argument vector of $(wc -l <"$urls") URLs: $need of $max bytes (ARG_MAX)"
}

# fanfetch's output has one result line per URL, then the elapsed line. Every result line must be
# the success form ("S.SSs  NBYTES URL"), with the expected body size when one is given.
check_fanfetch_output() {
  local file=$1 count=$2 size=${3:-}
  python3 - "$file" "$count" "$size" <<'EOF' || return 1
import re, sys
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().split("\n")
count, size = int(sys.argv[2]), sys.argv[3]
if lines and lines[-1] == "":
    lines.pop()
ok = re.compile(r"^\d+\.\d\ds +(\d+) ")
bad = [l for l in lines[:-1] if not ok.match(l)]
if len(lines) != count + 1 or not lines or not re.match(r"^\d+\.\d\ds elapsed$", lines[-1]):
    sys.exit("fanfetch printed %d lines, expected %d and an elapsed line last" % (len(lines), count + 1))
if bad:
    sys.exit("fanfetch printed %d error lines, first: %s" % (len(bad), bad[0]))
if size:
    wrong = [l for l in lines[:-1] if ok.match(l).group(1) != size]
    if wrong:
        sys.exit("%d bodies are not %s bytes, first: %s" % (len(wrong), size, wrong[0]))
EOF
}

# curl's validation run writes "CODE SIZE" per transfer.
check_curl_output() {
  local file=$1 count=$2 size=${3:-}
  local n bad
  n=$(wc -l <"$file")
  ((n == count)) || { log "curl reported $n transfers, expected $count"; return 1; }
  bad=$(awk -v s="$size" '$1 != 200 || (s != "" && $2 != s)' "$file" | head -n3)
  [[ -z $bad ]] || { log "curl transfers failed, first: $bad"; return 1; }
}

# peak_kib OUTFILE COMMAND...: runs the command once with its output in OUTFILE (errors in
# OUTFILE.err) and prints its peak resident set size in KiB.
peak_kib() {
  local out=$1
  shift
  /usr/bin/time -f %M -o "$work/time.txt" "$@" >"$out" 2>"$out.err" || return 1
  tail -n1 "$work/time.txt"
}

# compare LABEL URLFILE [BODY_SIZE]: hyperfine over every tool, one peak-RSS run each, output
# checks, and rows in the table.
compare() {
  local label=$1 urls=$2 size=${3:-}
  local count dir
  count=$(wc -l <"$urls")
  dir=$OUT/$label
  mkdir -p "$dir"

  local cmds=() names=()
  if uses fanfetch; then
    check_arg_max "$urls"
    # hyperfine gets a wrapper: 10000 URLs in one command string would exceed the kernel's
    # limit on a single argument (MAX_ARG_STRLEN, 128 KiB).
    cat >"$work/$label-fanfetch.sh" <<EOF
#!/bin/bash
mapfile -t urls <"$urls"
exec "$FANFETCH" "\${urls[@]}"
EOF
    chmod +x "$work/$label-fanfetch.sh"
    names+=(fanfetch)
    cmds+=("$work/$label-fanfetch.sh")
  fi
  if uses curl; then
    # The cheapest correct way to send curl's bodies nowhere: a config file of url/output pairs.
    # (This curl draws its parallel progress meter on stderr even with -s; hyperfine discards
    # stderr, and the meter is redrawn at most a few times a second.)
    awk '{ printf "url = \"%s\"\noutput = \"/dev/null\"\n", $0 }' "$urls" >"$work/$label-curl.cfg"
    cat >"$work/$label-curl.sh" <<EOF
#!/bin/bash
exec curl --parallel --parallel-immediate --parallel-max $CURL_PARALLEL_MAX -s -K "$work/$label-curl.cfg"
EOF
    chmod +x "$work/$label-curl.sh"
    names+=(curl)
    cmds+=("$work/$label-curl.sh")
  fi

  # Correctness first: a fast wrong answer is no result.
  local rss_fanfetch='' rss_curl='' list
  if uses fanfetch; then
    mapfile -t list <"$urls"
    rss_fanfetch=$(peak_kib "$dir/fanfetch.out" "$FANFETCH" "${list[@]}") ||
      die "$label: fanfetch failed (see $dir/fanfetch.out.err)"
    check_fanfetch_output "$dir/fanfetch.out" "$count" "$size" ||
      die "$label: fanfetch output is wrong (see $dir/fanfetch.out)"
  fi
  if uses curl; then
    rss_curl=$(peak_kib "$dir/curl.out" "$work/$label-curl.sh") || die "$label: curl failed (see $dir/curl.out.err)"
    curl --parallel --parallel-immediate --parallel-max $CURL_PARALLEL_MAX -s -K "$work/$label-curl.cfg" \
      -w '%{http_code} %{size_download}\n' >"$dir/curl.check" 2>"$dir/curl.check.err" || true
    check_curl_output "$dir/curl.check" "$count" "$size" || die "$label: curl transfers failed"
  fi

  local hf=() i
  for i in "${!cmds[@]}"; do hf+=(-n "${names[$i]}" "${cmds[$i]}"); done
  log "$label: hyperfine, $count URLs, warmup $WARMUP, runs $RUNS"
  hyperfine -N --output=pipe --warmup "$WARMUP" --runs "$RUNS" --style basic \
    --export-json "$dir/hyperfine.json" "${hf[@]}" >&2

  python3 - "$dir/hyperfine.json" "$label" "$rss_fanfetch" "$rss_curl" >>"$table" <<'EOF'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
label, rss = sys.argv[2], {"fanfetch": sys.argv[3], "curl": sys.argv[4]}
for tool, r in results.items():
    print("\t".join([label, tool, "%.4f" % r["mean"], "%.4f" % (r["stddev"] or 0),
                     "%.1f" % (int(rss[tool]) / 1024)]))
EOF
}

print_table() {
  python3 - "$table" <<'EOF' | tee "$OUT/table.txt"
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
print("%-14s %-10s %10s %9s %10s" % ("scenario", "tool", "mean s", "stddev", "peak MiB"))
by = {}
for label, tool, mean, sd, mib in rows:
    print("%-14s %-10s %10s %9s %10s" % (label, tool, mean, sd, mib))
    by.setdefault(label, {})[tool] = (float(mean), float(mib))
    if len(by[label]) == 2 and "fanfetch" in by[label] and "curl" in by[label]:
        (fm, fr), (cm, cr) = by[label]["fanfetch"], by[label]["curl"]
        print("%-14s %-10s %10.2f %9s %10.2f" % (label, "ratio f/c", fm / cm, "", fr / cr))
EOF
}

# ---------------------------------------------------------------------------------------------
# Scenarios. Each one starts what it needs and adds rows to the table through `compare`.

# Many small bodies from one server: connection set-up, pooling and per-request overhead.
scenario_small() {
  [[ -n $NGINX_PORT ]] || start_nginx_small_files
  local n i
  for n in 1000 10000; do
    for ((i = 0; i < n; i++)); do echo "http://127.0.0.1:$NGINX_PORT/f$((i % 1000))"; done >"$work/small-$n.txt"
    compare "small-$n" "$work/small-$n.txt" 512
  done
}

# ---------------------------------------------------------------------------------------------

main() {
  local chosen=("$@")
  ((${#chosen[@]})) || chosen=(small)
  if [[ " ${chosen[*]} " == *" all "* ]]; then chosen=("${SCENARIOS[@]}"); fi
  local s
  for s in "${chosen[@]}"; do
    declare -F "scenario_$s" >/dev/null || die "unknown scenario '$s' (known: ${SCENARIOS[*]} all)"
  done

  need_tools
  raise_limits
  build_fanfetch
  mkdir -p "$OUT"
  log "results in $OUT"
  {
    echo "date: $(date -Is)"
    echo "kernel: $(uname -r), cores: $(nproc)"
    echo "curl: $(curl --version | head -n1)"
    echo "nginx: $(nginx -v 2>&1)"
    uses fanfetch && echo "fanfetch: $FANFETCH ($(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'))"
  } >"$OUT/machine.txt"

  for s in "${chosen[@]}"; do "scenario_$s"; done
  echo
  print_table
}

main "$@"

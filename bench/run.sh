#!/usr/bin/env bash
# Benchmarks fanfetch against curl on loopback: wall time (hyperfine) and peak memory (GNU time)
# for the same URLs from a local nginx. See bench/README.md.
#
#   bench/run.sh [--quick] [--runs N] [--serve] [SCENARIO...]
#
#   SCENARIO   1k     1,000 small files, distinct paths
#              10k    10,000 small files, distinct paths
#              gzip   one body of 1 GiB decoded, sent gzip-encoded
#              https1 200 small files over HTTPS, HTTP/1.1 only (the server offers no h2)
#              h2     200 small files over HTTPS, HTTP/2 (one connection is enough)
#              h2big  one plain body of 1 GiB over HTTPS, HTTP/2
#              h2rot  5,000 small files over HTTPS, HTTP/2, from a server with nginx's stock
#                     keepalive_requests (1,000): it ends each connection after 1,000 requests
#              longlink  one 256 MiB body over HTTP/2 and over HTTP/1.1 (both HTTPS) through a
#                     relay that delays each way, at 0, 20 and 100 ms of round trip
#              longlink200  200 HTTP/2 URLs of 1 MiB each at 50 ms of round trip
#              dns    1,000 distinct host names, each answered 300 ms after it is asked, in a
#                     private network namespace (root; bench/dns.py)
#              all    all of them (the default)
#   --quick    fewer hyperfine runs (a smoke run, not figures to quote)
#   --runs N   hyperfine runs per command (default 10; 5 for gzip and h2big; --quick: 3)
#   --serve    only start nginx with the data, write URL lists and wait (for profiling by
#              hand); Ctrl-C or SIGTERM stops it
#
# Environment:
#   FANFETCH    binary to measure (default build/default/fanfetch, built or brought up to date)
#   OUT         where results go (default bench/out/DATE, not tracked)
#   BENCH_CACHE generated files (default ${XDG_CACHE_HOME:-~/.cache}/fanfetch-bench)
#   BUILD_JOBS  parallel build jobs (default 2)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
here=$root/bench
ALL_SCENARIOS=(1k 10k gzip https1 h2 h2big h2rot longlink longlink200 dns)

CURL_PARALLEL=(--parallel --parallel-immediate --parallel-max 300)
SMALL_FILES=10000   # /f/0 .. /f/9999
SMALL_SIZE=1024     # bytes in each
GZIP_DECODED=$((1 << 30))
HTTPS_FILES=200     # https1 and h2: /f/0 .. /f/199
ROTATE_FILES=5000   # h2rot: /f/0 .. /f/4999
ROTATE_REQUESTS=1000  # nginx's stock keepalive_requests
BIG_SIZE=$((1 << 30))
LONG_SIZE=$((256 << 20))   # longlink: the first 256 MiB of the big body
LONG_RTTS_MS=(0 20 100)
MANY_SIZE=$((1 << 20))     # longlink200: 200 URLs of one 1 MiB body
MANY_RTT_MS=50
# Bars: the budgets fanfetch is held to, as fanfetch/curl ratios.
BAR_10K_TIME=1.10
BAR_GZIP_TIME=0.50
# "Flat" memory for the gzip body: peak RSS no more than this above fanfetch's peak for one
# small file, i.e. nothing that grows with the body.
BAR_GZIP_FLAT_MIB=8
# The same for the 1 GiB HTTP/2 body, against one small file fetched over HTTP/2.
BAR_H2BIG_FLAT_MIB=8

cmdline="bench/run.sh $*"
quick=0
serve=0
runs=
chosen=()
while (($#)); do
  case $1 in
    --quick) quick=1 ;;
    --serve) serve=1 ;;
    --runs) runs=${2:?--runs needs a number}; shift ;;
    --runs=*) runs=${1#--runs=} ;;
    -h | --help) sed -n '2,25p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "bench: unknown option $1" >&2; exit 2 ;;
    all) chosen+=("${ALL_SCENARIOS[@]}") ;;
    *) chosen+=("$1") ;;
  esac
  shift
done
((${#chosen[@]})) || chosen=("${ALL_SCENARIOS[@]}")
for s in "${chosen[@]}"; do
  [[ " ${ALL_SCENARIOS[*]} " == *" $s "* ]] || {
    echo "bench: unknown scenario '$s' (known: ${ALL_SCENARIOS[*]} all)" >&2
    exit 2
  }
done

CACHE=${BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/fanfetch-bench}
OUT=${OUT:-$root/bench/out/$(date +%Y%m%d-%H%M%S)}
work=$(mktemp -d "${TMPDIR:-/tmp}/fanfetch-bench.XXXXXX")
nginx_pid=
relay_pids=()
restore_sysctl=()   # key=value pairs to put back on exit

log() { printf 'bench: %s\n' "$*" >&2; }
die() {
  printf '\nbench: FAILED: %s\n' "$*" >&2
  exit 1
}

cleanup() {
  stop_relays
  if [[ -n $nginx_pid ]]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  local kv
  for kv in "${restore_sysctl[@]}"; do sysctl -qw "$kv" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------------------------------------
# Tools, build, limits

need_tools() {
  local t
  for t in hyperfine /usr/bin/time nginx curl python3 gzip openssl; do
    command -v "$t" >/dev/null 2>&1 || die "$t is missing: run scripts/install-deps.sh"
  done
}

build_fanfetch() {
  if [[ -n ${FANFETCH:-} ]]; then
    [[ -x $FANFETCH ]] || die "FANFETCH=$FANFETCH is not executable"
    FANFETCH_ORIGIN="$FANFETCH (given by FANFETCH)"
    return
  fi
  FANFETCH=$root/build/default/fanfetch
  log "building $FANFETCH (up to date is a no-op)"
  (
    cd "$root"
    [[ -f build/default/build.ninja ]] || cmake --preset default >/dev/null
    cmake --build --preset default --target fanfetch -j "${BUILD_JOBS:-2}" >/dev/null
  ) || die "building fanfetch failed"
  FANFETCH_ORIGIN="built from $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
  git -C "$root" diff --quiet HEAD -- src 2>/dev/null ||
    FANFETCH_ORIGIN+=" with uncommitted changes in src/"
}

# Raises a kernel setting to at least `want`, remembering the old value for the exit trap.
raise_sysctl() {
  local key=$1 want=$2 cur
  cur=$(sysctl -n "$key" 2>/dev/null) || { log "cannot read $key"; return; }
  ((cur >= want)) && return
  if sysctl -qw "$key=$want" >/dev/null 2>&1; then
    restore_sysctl+=("$key=$cur")
    log "raised $key from $cur to $want (restored on exit)"
  else
    log "cannot raise $key from $cur to $want (needs root): deep accept queues are not" \
        "guaranteed, and 10k may see refused or slow connections"
  fi
}

raise_limits() {
  # 10,000 connections at once: the accept queue has to hold a burst of them.
  raise_sysctl net.core.somaxconn 65535
  raise_sysctl net.ipv4.tcp_max_syn_backlog 65535
  # Descriptors: one per connection, on each side. nginx raises its own to the same hard limit.
  local want=262144 nr_open
  nr_open=$(cat /proc/sys/fs/nr_open 2>/dev/null || echo "$want")
  ((want <= nr_open)) || want=$nr_open
  if (($(ulimit -Hn) < want)) && ! ulimit -Hn "$want" 2>/dev/null; then
    log "cannot raise the hard open-files limit $(ulimit -Hn) to $want (needs root with" \
        "CAP_SYS_RESOURCE); using $(ulimit -Hn)"
  fi
  ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true
  (($(ulimit -n) >= SMALL_FILES + 100)) || log "open files limit $(ulimit -n) is too low for 10k"
  log "limits: open files $(ulimit -n), somaxconn $(sysctl -n net.core.somaxconn)," \
      "tcp_max_syn_backlog $(sysctl -n net.ipv4.tcp_max_syn_backlog)"
}

# ---------------------------------------------------------------------------------------------
# Data, cached outside the tree

make_small_files() {
  local dir=$CACHE/small-v1
  SMALL_ROOT=$dir
  [[ -f $dir/.complete ]] && return
  log "generating $SMALL_FILES files of $SMALL_SIZE bytes in $dir"
  rm -rf "$dir"
  mkdir -p "$dir/f"
  python3 - "$dir/f" "$SMALL_FILES" "$SMALL_SIZE" <<'EOF'
import os, sys
d, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    line = ("file %d of %d; " % (i, n)).encode()
    body = (line * (size // len(line) + 1))[:size - 1] + b"\n"
    with open(os.path.join(d, str(i)), "wb") as f:
        f.write(body)
EOF
  touch "$dir/.complete"
}

make_gzip_file() {
  local dir=$CACHE/gz-v1
  GZIP_ROOT=$dir
  [[ -f $dir/log.txt.gz ]] && return
  log "generating 1 GiB of log text, gzip -6 (once; a few minutes) into $dir"
  mkdir -p "$dir"
  python3 "$here/gen_log_text.py" "$GZIP_DECODED" 1 | gzip -6 -n >"$dir/log.txt.gz.tmp"
  mv "$dir/log.txt.gz.tmp" "$dir/log.txt.gz"
}

# Plain 1 GiB body for h2big: the gzip scenario's log text, decoded (or generated when that is
# not there yet).
make_big_file() {
  local dir=$CACHE/big-v1
  BIG_ROOT=$dir
  [[ -f $dir/log.txt ]] && return
  mkdir -p "$dir"
  if [[ -f $CACHE/gz-v1/log.txt.gz ]]; then
    log "decoding the gzip scenario's log text into $dir (once)"
    gzip -dc "$CACHE/gz-v1/log.txt.gz" >"$dir/log.txt.tmp"
  else
    log "generating 1 GiB of log text into $dir (once; a few minutes)"
    python3 "$here/gen_log_text.py" "$BIG_SIZE" 1 >"$dir/log.txt.tmp"
  fi
  (($(stat -c %s "$dir/log.txt.tmp") == BIG_SIZE)) || die "$dir/log.txt.tmp is not $BIG_SIZE bytes"
  mv "$dir/log.txt.tmp" "$dir/log.txt"
}

# The longlink bodies: the start of the big body.
make_long_files() {
  make_big_file
  [[ -f $BIG_ROOT/long.txt ]] || head -c "$LONG_SIZE" "$BIG_ROOT/log.txt" >"$BIG_ROOT/long.txt"
  [[ -f $BIG_ROOT/one-mib.txt ]] || head -c "$MANY_SIZE" "$BIG_ROOT/log.txt" >"$BIG_ROOT/one-mib.txt"
}

# A throwaway CA and a server certificate for 127.0.0.1 (openssl req / x509), made for this run
# in $work (deleted on exit; never kept). fanfetch gets the CA as SSL_CERT_FILE, curl as --cacert.
CA_FILE=
make_tls_cert() {
  local dir=$work/tls
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=fanfetch-bench-ca -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$dir/ext.cnf"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/ext.cnf" -out "$dir/server.pem" 2>/dev/null
  [[ -s $dir/ca.pem && -s $dir/server.pem && -s $dir/server.key ]] || die "making the test certificates failed"
  CA_FILE=$dir/ca.pem
  export SSL_CERT_FILE=$CA_FILE
}

# ---------------------------------------------------------------------------------------------
# nginx on loopback; config, pid file, logs and temp paths under $work/nginx

PORT=      # plain HTTP/1.1
TLS_PORT=  # HTTPS, HTTP/1.1 only: no http2 on this listen, so ALPN never selects h2
H2_PORT=   # HTTPS with http2
ROT_PORT=  # HTTPS with http2 and nginx's stock keepalive_requests

free_port() {
  python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

start_nginx() {
  local dir=$work/nginx user_line=
  mkdir -p "$dir/logs"
  # Started by root, workers would drop to nginx's default user, who may not read the cache.
  (($(id -u) == 0)) && user_line="user root root;"
  PORT=$(free_port)
  TLS_PORT=$(free_port)
  H2_PORT=$(free_port)
  ROT_PORT=$(free_port)
  # Both TLS servers serve the same files; only the listen line differs.
  local tls_locations="
        ssl_certificate $work/tls/server.pem;
        ssl_certificate_key $work/tls/server.key;
        location /f/ {
            root $SMALL_ROOT;
        }
        location /big/ {
            alias $BIG_ROOT/;
            default_type text/plain;
        }"
  cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes auto;
worker_rlimit_nofile $(ulimit -Hn);
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
daemon off;

events {
    worker_connections $(($(ulimit -Hn) - 100));
}

http {
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 65s;
    keepalive_requests 1000000;

    client_body_temp_path $dir/client_body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;

    server {
        listen 127.0.0.1:$PORT backlog=16384;

        location /f/ {
            root $SMALL_ROOT;
        }
        # /gz/log.txt is served from log.txt.gz as Content-Encoding: gzip, whatever the client
        # accepts; there is no uncompressed copy.
        location /gz/ {
            alias $GZIP_ROOT/;
            gzip_static always;
            default_type text/plain;
        }
    }

    server {
        listen 127.0.0.1:$TLS_PORT ssl backlog=16384;
$tls_locations
    }

    server {
        listen 127.0.0.1:$H2_PORT ssl http2 backlog=16384;
$tls_locations
    }

    # As nginx comes: a connection ends (GOAWAY) after this many requests.
    server {
        listen 127.0.0.1:$ROT_PORT ssl http2 backlog=16384;
        keepalive_requests $ROTATE_REQUESTS;
$tls_locations
    }
}
EOF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" &
  nginx_pid=$!
  local i
  for ((i = 0; i < 100; i++)); do
    if curl -sf -o /dev/null "http://127.0.0.1:$PORT/f/0"; then
      local v1 v2
      v1=$(curl -sf --cacert "$CA_FILE" -o /dev/null -w '%{http_version}' "https://127.0.0.1:$TLS_PORT/f/0") ||
        die "https on 127.0.0.1:$TLS_PORT does not answer"
      v2=$(curl -sf --cacert "$CA_FILE" -o /dev/null -w '%{http_version}' "https://127.0.0.1:$H2_PORT/f/0") ||
        die "https on 127.0.0.1:$H2_PORT does not answer"
      [[ $v1 == 1.1 && $v2 == 2 ]] || die "expected HTTP/1.1 on $TLS_PORT and HTTP/2 on $H2_PORT, got $v1 and $v2"
      log "nginx (pid $nginx_pid) on 127.0.0.1:$PORT, https $TLS_PORT (HTTP/1.1), $H2_PORT (HTTP/2), $ROT_PORT (HTTP/2, rotating)," \
          "$(nproc) workers"
      return
    fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$dir/logs/error.log" >&2 || true
  die "nginx did not start"
}

# A relay to 127.0.0.1:PORT that delays each direction by half the round trip (see
# tests/e2e/support/delay_relay.py); sets RELAY_PORT. A round trip of 0 needs no relay: the
# port itself.
start_relay() {  # start_relay PORT RTT_MS
  if (($2 == 0)); then
    RELAY_PORT=$1
    return
  fi
  local out=$work/relay.$1.$2
  /usr/bin/python3 "$root/tests/e2e/support/delay_relay.py" --target "127.0.0.1:$1" \
    --one-way-ms "$(awk -v r="$2" 'BEGIN { print r / 2 }')" >"$out" &
  relay_pids+=($!)
  local i
  for ((i = 0; i < 100; i++)); do
    RELAY_PORT=$(head -n1 "$out" 2>/dev/null || true)
    [[ -n $RELAY_PORT ]] && return
    sleep 0.05
  done
  die "the delay relay did not start"
}

stop_relays() {
  local p
  for p in "${relay_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  relay_pids=()
}

# ---------------------------------------------------------------------------------------------
# Measuring

# peak_kib COMMAND...: runs it once, stdout to $work/peak.out, and prints its peak RSS in KiB.
peak_kib() {
  /usr/bin/time -f %M -o "$work/time.txt" "$@" >"$work/peak.out" 2>"$work/peak.err" ||
    die "$* failed: $(tail -n3 "$work/peak.err")"
  tail -n1 "$work/time.txt"
}

# median_peak_kib N COMMAND...: median of N peak-RSS runs.
median_peak_kib() {
  local n=$1 i
  shift
  for ((i = 0; i < n; i++)); do peak_kib "$@"; done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# One table row: scenario tool mean sd min peak_kib
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$work/table.tsv"; }

# compare LABEL URLFILE SIZE [CURL ARGS...]: hyperfine over fanfetch and curl on the same URLs,
# peak RSS of each, and fanfetch's output checked for every run.
compare() {
  local label=$1 urls=$2 size=$3
  shift 3
  local curl_args=("$@")
  local dir=$OUT/$label count
  count=$(wc -l <"$urls")
  mkdir -p "$dir/runs"
  rm -f "$dir"/runs/*

  # hyperfine takes a command string; thousands of URLs in one string would pass the kernel's
  # 128 KiB limit on one argument, so each tool runs through a wrapper that execs it. The
  # fanfetch wrapper keeps each run's output for the check below.
  cat >"$work/$label-fanfetch.sh" <<EOF
#!/bin/bash
mapfile -t urls <"$urls"
exec "$FANFETCH" "\${urls[@]}" >"$dir/runs/fanfetch.\$\$.out"
EOF
  # curl: one "url" and one "output = /dev/null" line per URL, i.e. -o /dev/null for each.
  awk '{ printf "url = \"%s\"\noutput = \"/dev/null\"\n", $0 }' "$urls" >"$work/$label.curlrc"
  local curl_cmd=(curl "${curl_args[@]}" -s -K "$work/$label.curlrc")
  printf '#!/bin/bash\nexec %s\n' "${curl_cmd[*]@Q}" >"$work/$label-curl.sh"
  chmod +x "$work/$label-fanfetch.sh" "$work/$label-curl.sh"
  printf '%s\n' "${curl_cmd[*]}" >"$dir/curl-command.txt"

  # Correctness before speed. curl: status and size of each transfer from a separate run.
  local list
  mapfile -t list <"$urls"
  # HTTP version as well: the https scenarios must get the protocol they are named for.
  "${curl_cmd[@]}" -w '%{http_code} %{size_download} %{http_version} %{num_connects}\n' \
    >"$dir/curl-check.txt" 2>"$dir/curl-check.err" || die "$label: curl failed (see $dir/curl-check.err)"
  local bad
  bad=$(awk -v want="${WANT_HTTP_VERSION:-}" '$1 != 200 || (want != "" && $3 != want)' \
    "$dir/curl-check.txt" | head -n3)
  [[ -z $bad && $(wc -l <"$dir/curl-check.txt") -eq $count ]] ||
    die "$label: curl's transfers did not all succeed${WANT_HTTP_VERSION:+ over HTTP/$WANT_HTTP_VERSION}, first: $bad"
  log "$label: curl opened $(awk '{ n += $4 } END { print n }' "$dir/curl-check.txt") connections for $count transfers"

  local rss_runs=3 rss_f rss_c
  ((quick)) && rss_runs=1
  log "$label: peak RSS, median of $rss_runs runs each"
  rss_f=$(median_peak_kib "$rss_runs" "$FANFETCH" "${list[@]}")
  cp "$work/peak.out" "$dir/fanfetch.out"
  python3 "$here/check_output.py" "$urls" "$size" "$dir/fanfetch.out" >&2 ||
    die "$label: fanfetch printed error lines or wrong results (see $dir/fanfetch.out)"
  rss_c=$(median_peak_kib "$rss_runs" "${curl_cmd[@]}")

  local r=${runs:-$DEFAULT_RUNS}
  log "$label: hyperfine, $count URLs, 1 warm-up and $r runs per tool"
  hyperfine -N --warmup 1 --runs "$r" --style basic --export-json "$dir/hyperfine.json" \
    -n fanfetch "$work/$label-fanfetch.sh" -n curl "$work/$label-curl.sh" >&2 ||
    die "$label: hyperfine failed (a command exited non-zero)"
  local n
  n=$(find "$dir/runs" -name 'fanfetch.*.out' | wc -l)
  log "$label: checking fanfetch's output of all $n hyperfine runs"
  python3 "$here/check_output.py" "$urls" "$size" "$dir"/runs/fanfetch.*.out >&2 ||
    die "$label: fanfetch printed error lines or wrong results in a timed run (see $dir/runs)"

  python3 - "$dir/hyperfine.json" >"$work/means.tsv" <<'EOF'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print("%s\t%.4f\t%.4f\t%.4f" % (r["command"], r["mean"], r["stddev"] or 0, r["min"]))
EOF
  local tool mean sd min
  while IFS=$'\t' read -r tool mean sd min; do
    case $tool in
      fanfetch) row "$label" fanfetch "$mean" "$sd" "$min" "$rss_f" ;;
      curl) row "$label" curl "$mean" "$sd" "$min" "$rss_c" ;;
    esac
  done <"$work/means.tsv"
}

url_list() {  # url_list FILE FIRST COUNT
  local i
  for ((i = 0; i < $3; i++)); do echo "http://127.0.0.1:$PORT/f/$(($2 + i))"; done >"$1"
}

scenario_1k() {
  DEFAULT_RUNS=10
  url_list "$work/1k.txt" 0 1000
  compare 1k "$work/1k.txt" "$SMALL_SIZE" "${CURL_PARALLEL[@]}"
}

scenario_10k() {
  DEFAULT_RUNS=10
  url_list "$work/10k.txt" 0 10000
  compare 10k "$work/10k.txt" "$SMALL_SIZE" "${CURL_PARALLEL[@]}"
}

scenario_gzip() {
  DEFAULT_RUNS=5
  echo "http://127.0.0.1:$PORT/gz/log.txt" >"$work/gzip.txt"
  compare gzip "$work/gzip.txt" "$GZIP_DECODED" --compressed
  # What fanfetch holds whatever the body: its peak for one small file.
  local base
  base=$(median_peak_kib 3 "$FANFETCH" "http://127.0.0.1:$PORT/f/0")
  row gzip-base fanfetch - - - "$base"
}

https_url_list() {  # https_url_list FILE PORT COUNT
  local i
  for ((i = 0; i < $3; i++)); do echo "https://127.0.0.1:$2/f/$i"; done >"$1"
}

# fanfetch offers h2 and http/1.1 by ALPN; this server offers no h2, so both tools speak
# HTTP/1.1, a TLS connection per transfer in flight.
scenario_https1() {
  DEFAULT_RUNS=10
  https_url_list "$work/https1.txt" "$TLS_PORT" "$HTTPS_FILES"
  WANT_HTTP_VERSION=1.1 compare https1 "$work/https1.txt" "$SMALL_SIZE" \
    "${CURL_PARALLEL[@]}" --http1.1 --cacert "$CA_FILE"
}

# curl's default is HTTP/2 over TLS; it multiplexes its transfers on a connection.
scenario_h2() {
  DEFAULT_RUNS=10
  https_url_list "$work/h2.txt" "$H2_PORT" "$HTTPS_FILES"
  WANT_HTTP_VERSION=2 compare h2 "$work/h2.txt" "$SMALL_SIZE" \
    "${CURL_PARALLEL[@]}" --cacert "$CA_FILE"
}

# 5,000 URLs over one HTTP/2 connection at a time: the server ends each after 1,000 requests,
# and the requests it left out go again on the next.
scenario_h2rot() {
  DEFAULT_RUNS=10
  https_url_list "$work/h2rot.txt" "$ROT_PORT" "$ROTATE_FILES"
  WANT_HTTP_VERSION=2 compare h2rot "$work/h2rot.txt" "$SMALL_SIZE" \
    "${CURL_PARALLEL[@]}" --cacert "$CA_FILE"
}

scenario_h2big() {
  DEFAULT_RUNS=5
  echo "https://127.0.0.1:$H2_PORT/big/log.txt" >"$work/h2big.txt"
  WANT_HTTP_VERSION=2 compare h2big "$work/h2big.txt" "$BIG_SIZE" --cacert "$CA_FILE"
  # Flat memory: against fanfetch's peak for one small file over the same HTTP/2 server.
  local base
  base=$(median_peak_kib 3 "$FANFETCH" "https://127.0.0.1:$H2_PORT/f/0")
  row h2big-base fanfetch - - - "$base"
}

# One body over each protocol through a relay, at each round trip; curl with the same protocol.
scenario_longlink() {
  DEFAULT_RUNS=5
  local rtt
  for rtt in "${LONG_RTTS_MS[@]}"; do
    start_relay "$H2_PORT" "$rtt"
    echo "https://127.0.0.1:$RELAY_PORT/big/long.txt" >"$work/ll-h2.txt"
    WANT_HTTP_VERSION=2 compare "longlink-h2-${rtt}ms" "$work/ll-h2.txt" "$LONG_SIZE" \
      --cacert "$CA_FILE"
    start_relay "$TLS_PORT" "$rtt"
    echo "https://127.0.0.1:$RELAY_PORT/big/long.txt" >"$work/ll-h1.txt"
    WANT_HTTP_VERSION=1.1 compare "longlink-h1-${rtt}ms" "$work/ll-h1.txt" "$LONG_SIZE" \
      --http1.1 --cacert "$CA_FILE"
    stop_relays
  done
}

scenario_longlink200() {
  DEFAULT_RUNS=5
  start_relay "$H2_PORT" "$MANY_RTT_MS"
  local i
  for ((i = 0; i < 200; i++)); do echo "https://127.0.0.1:$RELAY_PORT/big/one-mib.txt?$i"; done \
    >"$work/ll200.txt"
  WANT_HTTP_VERSION=2 compare "longlink200-${MANY_RTT_MS}ms" "$work/ll200.txt" "$MANY_SIZE" \
    "${CURL_PARALLEL[@]}" --cacert "$CA_FILE"
  stop_relays
}

# Name lookups: the servers run inside a private network namespace with a scripted DNS
# server (bench/dns.py); nginx and the data above are not used.
scenario_dns() {
  DEFAULT_RUNS=10
  local rss_runs=3
  ((quick)) && rss_runs=1
  log "dns: 1,000 names at 300 ms each, in a private network namespace"
  /usr/bin/python3 "$here/dns.py" --fanfetch "$FANFETCH" --out "$OUT/dns" \
    --runs "${runs:-$DEFAULT_RUNS}" --rss-runs "$rss_runs" >"$work/dns.tsv" ||
    die "dns: failed (see $OUT/dns)"
  cat "$work/dns.tsv" >>"$work/table.tsv"
}

# ---------------------------------------------------------------------------------------------
# Report

report() {
  python3 - "$work/table.tsv" "$BAR_10K_TIME" "$BAR_GZIP_TIME" "$BAR_GZIP_FLAT_MIB" \
    "$BAR_H2BIG_FLAT_MIB" <<'EOF'
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
bar_10k, bar_gzip, flat_mib = float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
flat_h2big_mib = float(sys.argv[5])
res = {}
num = lambda v: None if v == "-" else float(v)
for label, tool, mean, sd, low, kib in rows:
    res.setdefault(label, {})[tool] = (num(mean), num(sd), int(kib) / 1024, num(low))

# Ratios are fanfetch / curl: below 1 is faster or smaller.
head = "| scenario | tool | wall s, mean ± sd | min s | peak MiB | ratio: time | min | memory |"
out = [head, "|---|---|---|---|---|---|---|---|"]
for label in ("1k", "10k", "gzip", "https1", "h2", "h2big", "h2rot", "dns"):
    if label not in res:
        continue
    f, c = res[label]["fanfetch"], res[label]["curl"]
    out.append("| %s | fanfetch | %.3f ± %.3f | %.3f | %.1f | %.2f | %.2f | %.2f |"
               % (label, f[0], f[1], f[3], f[2], f[0] / c[0], f[3] / c[3], f[2] / c[2]))
    out.append("| %s | curl | %.3f ± %.3f | %.3f | %.1f | | | |" % (label, c[0], c[1], c[3], c[2]))
for label in res:
    if not label.startswith("longlink"):
        continue
    f, c = res[label]["fanfetch"], res[label]["curl"]
    out.append("| %s | fanfetch | %.3f ± %.3f | %.3f | %.1f | %.2f | %.2f | %.2f |"
               % (label, f[0], f[1], f[3], f[2], f[0] / c[0], f[3] / c[3], f[2] / c[2]))
    out.append("| %s | curl | %.3f ± %.3f | %.3f | %.1f | | | |" % (label, c[0], c[1], c[3], c[2]))
if "gzip-base" in res:
    out.append("| gzip-base | fanfetch, one small file | | | %.1f | | | |"
               % res["gzip-base"]["fanfetch"][2])
if "h2big-base" in res:
    out.append("| h2big-base | fanfetch, one small file over HTTP/2 | | | %.1f | | | |"
               % res["h2big-base"]["fanfetch"][2])

bars = []
def bar(label, text, ok):
    bars.append("| %s | %s | %s |" % (label, text, "met" if ok else "MISSED"))
if "1k" in res:
    f, c = res["1k"]["fanfetch"], res["1k"]["curl"]
    bar("1k", "time < curl (%.2f×)" % (f[0] / c[0]), f[0] < c[0])
if "10k" in res:
    f, c = res["10k"]["fanfetch"], res["10k"]["curl"]
    bar("10k", "time ≤ %.2f× curl (%.2f×)" % (bar_10k, f[0] / c[0]), f[0] <= bar_10k * c[0])
    bar("10k", "no error lines (every run checked)", True)
    bar("10k", "peak memory ≤ curl (%.1f vs %.1f MiB)" % (f[2], c[2]), f[2] <= c[2])
if "gzip" in res:
    f, c = res["gzip"]["fanfetch"], res["gzip"]["curl"]
    bar("gzip", "time ≤ %.2f× curl (%.2f×)" % (bar_gzip, f[0] / c[0]), f[0] <= bar_gzip * c[0])
    base = res["gzip-base"]["fanfetch"][2]
    bar("gzip", "flat memory: peak ≤ one-small-file peak + %g MiB (%.1f vs %.1f MiB)"
        % (flat_mib, f[2], base), f[2] <= base + flat_mib)
for label in ("https1", "h2", "h2big", "h2rot"):
    if label not in res:
        continue
    f, c = res[label]["fanfetch"], res[label]["curl"]
    bar(label, "time ≤ curl (%.2f×)" % (f[0] / c[0]), f[0] <= c[0])
    bar(label, "no error lines (every run checked)", True)
    bar(label, "peak memory ≤ curl (%.1f vs %.1f MiB)" % (f[2], c[2]), f[2] <= c[2])
if "h2big" in res:
    f = res["h2big"]["fanfetch"]
    base = res["h2big-base"]["fanfetch"][2]
    bar("h2big", "flat memory: peak ≤ one-small-file HTTP/2 peak + %g MiB (%.1f vs %.1f MiB)"
        % (flat_h2big_mib, f[2], base), f[2] <= base + flat_h2big_mib)
# On a long link: HTTP/2 within 1.2x of curl's time and of HTTP/1.1's on the same link, with
# peak memory no higher than curl's.
for label in res:
    if not label.startswith("longlink-h2-"):
        continue
    f, c = res[label]["fanfetch"], res[label]["curl"]
    bar(label, "time ≤ 1.2× curl (%.2f×)" % (f[0] / c[0]), f[0] <= 1.2 * c[0])
    h1 = res.get(label.replace("-h2-", "-h1-"), {}).get("fanfetch")
    if h1:
        bar(label, "time ≤ 1.2× fanfetch over HTTP/1.1 (%.2f×)" % (f[0] / h1[0]), f[0] <= 1.2 * h1[0])
    bar(label, "peak memory ≤ curl (%.1f vs %.1f MiB)" % (f[2], c[2]), f[2] <= c[2])
if "dns" in res:
    f, c = res["dns"]["fanfetch"], res["dns"]["curl"]
    bar("dns", "time ≤ curl (%.2f×)" % (f[0] / c[0]), f[0] <= c[0])
    bar("dns", "time < 2 s (%.2f s)" % f[0], f[0] < 2.0)
    bar("dns", "no error lines (every run checked)", True)
print("\n".join(out))
if bars:
    print()
    print("| scenario | bar | result |")
    print("|---|---|---|")
    print("\n".join(bars))
EOF
}

# ---------------------------------------------------------------------------------------------

main() {
  need_tools
  build_fanfetch
  raise_limits
  mkdir -p "$OUT" "$CACHE"
  : >"$work/table.tsv"
  make_small_files
  if [[ " ${chosen[*]} " == *" gzip "* ]]; then make_gzip_file; else GZIP_ROOT=$CACHE/gz-v1; fi
  if [[ " ${chosen[*]} " == *" h2big "* ]] || ((serve)); then make_big_file; else BIG_ROOT=$CACHE/big-v1; fi
  if [[ " ${chosen[*]} " == *" longlink"* ]]; then make_long_files; fi
  make_tls_cert
  start_nginx
  if ((serve)); then
    mkdir -p "$OUT"
    url_list "$OUT/1k.txt" 0 1000
    url_list "$OUT/10k.txt" 0 10000
    echo "http://127.0.0.1:$PORT/gz/log.txt" >"$OUT/gzip.txt"
    https_url_list "$OUT/https1.txt" "$TLS_PORT" "$HTTPS_FILES"
    https_url_list "$OUT/h2.txt" "$H2_PORT" "$HTTPS_FILES"
    https_url_list "$OUT/h2rot.txt" "$ROT_PORT" "$ROTATE_FILES"
    echo "https://127.0.0.1:$H2_PORT/big/log.txt" >"$OUT/h2big.txt"
    cp "$CA_FILE" "$OUT/ca.pem"
    log "serving on 127.0.0.1:$PORT; URL lists in $OUT (1k.txt 10k.txt gzip.txt https1.txt" \
        "h2.txt h2big.txt h2rot.txt); the CA for SSL_CERT_FILE / --cacert is $OUT/ca.pem (valid for this" \
        "run only); Ctrl-C stops"
    wait "$nginx_pid"
    return
  fi
  ((quick)) && runs=${runs:-3}
  {
    echo "date: $(date -Is)"
    echo "command: $cmdline"
    echo "machine: $(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB, kernel $(uname -r)"
    echo "fanfetch: $FANFETCH_ORIGIN"
    echo "curl: $(curl --version | head -n1 | cut -d' ' -f1-2)"
    echo "nginx: $(nginx -v 2>&1 | sed 's/.*: //')"
    echo "hyperfine: $(hyperfine --version | cut -d' ' -f2)"
  } >"$OUT/machine.txt"

  local s
  for s in "${chosen[@]}"; do "scenario_$s"; done

  {
    cat "$OUT/machine.txt"
    echo
    report
  } | tee "$OUT/report.md"
  log "results in $OUT"
}

main

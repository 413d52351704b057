#!/usr/bin/env bash
# Demo: installs what the build needs, builds fanfetch, starts a small loopback server and
# fetches a handful of URLs from it at once: quick, slow, 404, 1 MiB, gzip-encoded, one on a
# closed port and one argument that is no valid URL. Every URL prints one line as it finishes
# (seconds, body bytes, URL, or the error text), then the total elapsed time.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
# Ninja would run nproc + 2 jobs; stay at the core count unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
cmake --preset default >/dev/null
cmake --build --preset default --target fanfetch

tmp=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

/usr/bin/python3 scripts/demo_server.py >"$tmp/port" &
server_pid=$!

# The server prints its port on its first line once it is listening.
port=
for ((i = 0; i < 100; i++)); do
  port=$(head -n1 "$tmp/port" 2>/dev/null || true)
  [[ $port =~ ^[0-9]+$ ]] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "demo: the server did not start" >&2; exit 1; }
  sleep 0.05
done
[[ $port =~ ^[0-9]+$ ]] || { echo "demo: no port from the server" >&2; exit 1; }

# A loopback port with nothing listening: bind one, let it go, and use its number.
closed_port=$(/usr/bin/python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')

base="http://127.0.0.1:$port"
urls=(
  "$base/slow"
  "$base/fast"
  "$base/missing"
  "$base/big"
  "$base/gzip"
  "http://127.0.0.1:$closed_port/"
  "http://exa mple.test/"
)

echo
echo "\$ fanfetch ${urls[*]@Q}"
build/default/fanfetch "${urls[@]}"

#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing, the demo and the benchmarks need
# (and, with --windows, the Windows cross build and wine).
# Idempotent: when everything is present it only checks and exits. `apt-get update` runs only
# when something is missing. Uses sudo when not run as root.
#
# The nginx, tinyproxy and dante-server packages ship system services that listen on well-known
# ports; our tests and benchmarks start their own instances on other loopback ports, so a service
# that the install itself started is stopped again before this script returns.
set -euo pipefail

PACKAGES=(
  # toolchain and build
  build-essential cmake ninja-build pkg-config
  # libraries
  libasio-dev libssl-dev libnghttp2-dev libisal-dev zlib1g-dev libidn2-dev libunistring-dev
  # unit tests, fuzzing and sanitizers
  libgtest-dev clang libclang-rt-14-dev
  # coverage (scripts/coverage.sh): llvm-profdata-14 and llvm-cov-14
  llvm-14
  # end-to-end tests; the namespace rig needs unshare and mount (util-linux) and ip (iproute2)
  python3 python3-pytest python3-trustme python3-h2 python3-hypercorn util-linux mount iproute2
  # real peers used by tests and benchmarks (nginx's stream module: a TLS front for a proxy;
  # dante-server's danted: a second SOCKS5 proxy, which resolves the names it is given)
  nginx libnginx-mod-stream tinyproxy microsocks dante-server
  # the .deb (scripts/test.sh package): lintian over it, man and groff to render its page
  lintian man-db groff-base
  # benchmarks: hyperfine, curl as the peer to compare with, GNU time for peak RSS,
  # sysctl (procps) to raise listen backlogs, nginx's echo module (a server that waits),
  # h2load (nghttp2-client) as the reference for what the machine and nginx allow at most,
  # wget2 as a second peer for many URLs to one host
  hyperfine curl time procps libnginx-mod-http-echo nghttp2-client wget2
)

# With --windows, also what cross-building fanfetch.exe and testing it under wine need: the
# mingw-w64 compiler (posix threads), Debian's mingw zlib, wine, dpkg-dev for the
# `apt-get source` of scripts/windows-deps.sh, tmux, a terminal for the console's test, and
# pytest's rerun of a failed test (wine's sockets race, see docs/windows.md).
if [[ ${1:-} == --windows ]]; then
  PACKAGES+=(g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev wine wine64 dpkg-dev
             tmux python3-pytest-rerunfailures)
fi

# Distro services that the packages above may start on install: package name, service name
# (dante-server's is danted) and pid file.
SERVICES=(nginx:nginx:/run/nginx.pid tinyproxy:tinyproxy:/run/tinyproxy/tinyproxy.pid
          dante-server:danted:/run/danted.pid)

export DEBIAN_FRONTEND=noninteractive

if [[ $(id -u) -eq 0 ]]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo --preserve-env=DEBIAN_FRONTEND)
else
  echo "install-deps: not root and sudo is not available" >&2
  exit 1
fi

is_installed() {
  [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == "install ok installed" ]]
}

# Stops a distro service that installing its package has just started, and keeps it from
# starting at boot. The package was not installed before, so nobody else relies on it.
stop_new_service() {
  local name=$1 pidfile=$2 i
  # A container's policy-rc.d commonly forbids starting services: then nothing was started.
  if [[ -x /usr/sbin/policy-rc.d ]]; then
    local rc=0
    /usr/sbin/policy-rc.d "$name" start >/dev/null 2>&1 || rc=$?
    ((rc == 101)) && return 0
  fi
  if [[ -d /run/systemd/system ]] && command -v systemctl >/dev/null 2>&1; then
    # systemd tracks the daemon itself, so stopping is synchronous and exact.
    "${SUDO[@]}" systemctl stop "$name" || true
    "${SUDO[@]}" systemctl disable "$name" >/dev/null 2>&1 || true
  elif [[ -x /etc/init.d/$name ]]; then
    # The daemon writes its pid file just after the init script returns; give it a moment so
    # that the script's stop finds it.
    for ((i = 0; i < 20; i++)); do
      "${SUDO[@]}" test -s "$pidfile" && break
      sleep 0.1
    done
    if "${SUDO[@]}" test -s "$pidfile"; then
      echo "install-deps: stopping the $name service that the install started"
      "${SUDO[@]}" /etc/init.d/"$name" stop >/dev/null || true
    fi
    if command -v update-rc.d >/dev/null 2>&1; then
      "${SUDO[@]}" update-rc.d "$name" disable >/dev/null 2>&1 || true
    fi
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  is_installed "$p" || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#PACKAGES[@]} packages already installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"

"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

for entry in "${SERVICES[@]}"; do
  IFS=: read -r package service pidfile <<<"$entry"
  if [[ " ${missing[*]} " == *" $package "* ]]; then
    stop_new_service "$service" "$pidfile"
  fi
done

echo "install-deps: done"

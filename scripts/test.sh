#!/usr/bin/env bash
# Builds one preset (default: "default") and runs every test against it: the unit tests
# through CTest, then the end-to-end tests of the built binary through pytest.
# Usage: scripts/test.sh [default|asan-ubsan|tsan|windows|package]
# (windows: fanfetch.exe cross-built and tested under wine, see scripts/windows-test.sh;
# package: the .deb built from the release preset and tested, see scripts/package-test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

scripts/install-deps.sh
# First and for every preset, as they take a second: no co_await where GCC 12 may build the
# coroutine frame wrong (docs/coroutines.md), and no include that climbs out of its folder.
echo "== await shapes and includes"
/usr/bin/python3 scripts/check-coroutines.py
scripts/check-includes.sh
[[ $preset == windows ]] && exec scripts/windows-test.sh
[[ $preset == package ]] && exec scripts/package-test.sh

/usr/bin/python3 -m pytest tests/toolchain -q -p no:cacheprovider
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

echo "== unit tests ($preset)"
ctest --test-dir "build/$preset" --output-on-failure -j "$(nproc)"

echo "== end-to-end tests ($preset)"
FANFETCH_BIN="$PWD/build/$preset/fanfetch" /usr/bin/python3 -m pytest tests/e2e -q -p no:cacheprovider

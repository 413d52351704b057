#!/usr/bin/env bash
# The .deb as a distribution takes it (scripts/test.sh package): builds it from the release
# preset in one command (cmake --workflow --preset release: a Release build of the program
# alone, then cpack), then tests the package itself: unpacked into a throwaway root, its
# program run against the demo's loopback server, its copyright, changelog and man page, and
# lintian over it (tests/package/test_deb.py).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# Ninja would run nproc + 2 jobs; stay at the core count unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# A package left from another version would be taken for this one.
rm -rf build/release/packages
cmake --workflow --preset release >/dev/null
debs=(build/release/packages/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  echo "package-test: expected one .deb in build/release/packages, found: ${debs[*]}" >&2
  exit 1
fi
echo "== the package: ${debs[0]}"

echo "== package tests"
FANFETCH_DEB="$PWD/${debs[0]}" /usr/bin/python3 -m pytest tests/package/test_deb.py -q \
  -p no:cacheprovider

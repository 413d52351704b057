#!/usr/bin/env bash
# The .deb as a distribution takes it (scripts/test.sh package): builds it from the release
# preset in one command (cmake --workflow --preset release: a Release build of the program
# alone, then cpack), then tests the package itself: unpacked into a throwaway root, its
# program run against the demo's loopback server, its copyright, changelog and man page, and
# lintian over it (tests/package/test_deb.py). It builds the package a second time, from a copy
# of the sources at another path, so that the tests can check that one commit gives the same
# bytes wherever and whenever it is built.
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

# The second build: the files git would commit (tracked or new, as they are now) copied under
# another path, which is no git checkout; so the commit's time that cpack took for its time
# stamps in the first build (cmake/cpack-source-date.cmake) is handed to it here.
commit_time=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
again=$(mktemp -d)
trap 'rm -rf "$again"' EXIT
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do if [[ -e $f ]]; then printf '%s\0' "$f"; fi; done |
  tar --null -T - -cf - | tar -xf - -C "$again"
(cd "$again" && SOURCE_DATE_EPOCH=$commit_time cmake --workflow --preset release >/dev/null)
debs_again=("$again"/build/release/packages/*.deb)
echo "== built again from a copy at $again: ${debs_again[0]}"

echo "== package tests"
SOURCE_DATE_EPOCH=$commit_time FANFETCH_DEB="$PWD/${debs[0]}" FANFETCH_DEB_AGAIN="${debs_again[0]}" \
  /usr/bin/python3 -m pytest tests/package/test_deb.py -q -p no:cacheprovider

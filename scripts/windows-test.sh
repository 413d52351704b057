#!/usr/bin/env bash
# The Windows half of CI (scripts/test.sh windows): installs the cross compiler and wine,
# builds the Windows libraries or reuses them (scripts/windows-deps.sh), cross-builds
# fanfetch.exe with the windows preset, then runs the unit tests and the end-to-end tests
# under wine in a throwaway wine prefix, with the real peers as Linux processes on loopback;
# last, the .zip that cpack makes, unpacked and run under wine (tests/package/test_zip.py).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --windows
FANFETCH_WINDOWS_DEPS=$(scripts/windows-deps.sh | tail -n 1)
export FANFETCH_WINDOWS_DEPS
# A build folder configured against another prefix (a library's new version or recipe) keeps
# the paths it found there in its cache: configure it afresh.
configured=$(sed -n 's/^FANFETCH_WINDOWS_DEPS:[A-Z]*=//p' build/windows/CMakeCache.txt \
               2>/dev/null || true)
fresh=()
[[ $configured == "$FANFETCH_WINDOWS_DEPS" ]] || fresh=(--fresh)
cmake --preset windows "${fresh[@]}" >/dev/null
cmake --build --preset windows -j "$(nproc)"

# A prefix of its own, made afresh and removed at the end: the tests add their CA to its
# current user's ROOT store. The wine server is started with its standard streams closed, or
# ctest would wait for it to close them.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/fanfetch-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot -i </dev/null >/dev/null 2>&1

echo "== unit tests (windows, under wine)"
# A test that fails is run once more: about one wine process in a few thousand ends at once with
# nothing written, before the program's own code runs (docs/windows.md). A fault of ours fails
# both runs.
ctest --test-dir build/windows --output-on-failure -j "$(nproc)" --repeat until-pass:2

echo "== end-to-end tests (windows, under wine)"
# A test that fails is run once more: under wine a peer's close or reset sometimes reaches
# the program in another order than on Windows or Linux (docs/windows.md). A fault of ours
# fails both runs; the summary names every test that needed the second.
FANFETCH_BIN="$PWD/tests/windows/fanfetch-wine" \
FANFETCH_EXE="$PWD/build/windows/fanfetch.exe" \
FANFETCH_PLATFORM=windows \
FANFETCH_TRUST_CA="$PWD/build/windows/tests/windows/trust_ca.exe" \
  /usr/bin/python3 -m pytest tests/e2e -q -p no:cacheprovider --reruns 1

echo "== the .zip (windows, under wine)"
# A .zip left from another version would be taken for this one.
rm -rf build/windows/packages
cpack --config build/windows/CPackConfig.cmake -B build/windows/packages >/dev/null
zips=(build/windows/packages/*.zip)
if ((${#zips[@]} != 1)) || [[ ! -f ${zips[0]} ]]; then
  echo "windows-test: expected one .zip in build/windows/packages, found: ${zips[*]}" >&2
  exit 1
fi
FANFETCH_ZIP="$PWD/${zips[0]}" /usr/bin/python3 -m pytest tests/package/test_zip.py -q \
  -p no:cacheprovider

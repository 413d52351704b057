#!/usr/bin/env bash
# Measures which lines and branches of src/ the tests run: builds the `coverage` preset (clang's
# source-based coverage), runs the unit tests and the end-to-end tests over it, merges their
# profiles and prints a per-file table of line and branch coverage. The table is also written
# to build/coverage/report.txt, and an HTML report with every line's count to
# build/coverage/html/index.html.
#
# Usage: scripts/coverage.sh [pytest arguments...]
#   e.g. scripts/coverage.sh -k h2   (every unit test, the e2e tests matching "h2")
#
# The report is written even when a test fails; the script then exits with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$(nproc)"

out="$PWD/build/coverage"
profiles="$out/profiles"
rm -rf "$profiles" "$out/html" "$out/coverage.profdata" "$out/report.txt" "$out/profiles.txt"
mkdir -p "$profiles"

# Every process writes its own raw profile: the end-to-end suite runs many copies of the binary
# at once, and CTest runs each unit test in a process of its own. %p is the process id; %m adds
# the binary's signature and makes a process that reuses a name (a pid seen again) merge into
# that file under a lock instead of overwriting it.
export LLVM_PROFILE_FILE="$profiles/%p-%m.profraw"

failed=0
echo "== unit tests (coverage)"
ctest --test-dir build/coverage --output-on-failure -j "$(nproc)" || failed=1

echo "== end-to-end tests (coverage)"
FANFETCH_BIN="$out/fanfetch" /usr/bin/python3 -m pytest tests/e2e -q -p no:cacheprovider "$@" ||
  failed=1

# A list file rather than arguments: one merge however many profiles there are.
find "$profiles" -name '*.profraw' >"$out/profiles.txt"
echo "== merging $(wc -l <"$out/profiles.txt") profiles"
llvm-profdata-14 merge -sparse --input-files="$out/profiles.txt" -o "$out/coverage.profdata"

# The program and the unit tests hold the same library; llvm-cov adds up the counts of both.
# Naming src/ keeps Asio's, the standard library's and the tests' own code out of the figures.
objects=("$out/fanfetch" -object "$out/tests/unit/unit_tests")
llvm-cov-14 report "${objects[@]}" -instr-profile="$out/coverage.profdata" \
  -show-region-summary=false "$PWD/src" | tee "$out/report.txt"
llvm-cov-14 show "${objects[@]}" -instr-profile="$out/coverage.profdata" \
  -format=html -show-branches=count -show-line-counts-or-regions \
  -output-dir="$out/html" "$PWD/src"

echo "coverage: table in build/coverage/report.txt, lines in build/coverage/html/index.html"
if ((failed)); then
  echo "coverage: some tests failed (see above); the figures cover the tests that ran" >&2
  exit 1
fi

#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang and runs each for a while.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target name...]
# Crashes are written to build/fuzz/<target>.crashes/crash-*; turn each into a unit-test case.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

scripts/install-deps.sh
out=build/fuzz
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I src)

# target: the sources it needs besides its own file, and its libraries.
declare -A sources=(
  [url_parse_fuzz]="src/url/url.cpp src/url/escape.cpp src/text/quote.cpp"
  [http1_head_fuzz]="src/http1/head_parser.cpp src/text/quote.cpp"
  [http1_chunked_fuzz]="src/http1/chunked_decoder.cpp"
)
declare -A libs=(
  [url_parse_fuzz]="-lunistring"
  [http1_head_fuzz]="-lunistring"
  [http1_chunked_fuzz]=""
)

targets=("$@")
((${#targets[@]})) || targets=("${!sources[@]}")
for t in "${targets[@]}"; do
  echo "== $t"
  # shellcheck disable=SC2086
  clang++ "${flags[@]}" "fuzz/$t.cpp" ${sources[$t]} ${libs[$t]} -o "$out/$t.bin"
  mkdir -p "$out/$t.corpus" "$out/$t.crashes"
  (cd "$out/$t.crashes" && "../$t.bin" -max_total_time="$seconds" -print_final_stats=1 "../$t.corpus")
done

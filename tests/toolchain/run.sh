#!/usr/bin/env bash
# Builds the await-shape probes with every compiler we ship with, at -O0 and -O2, with and
# without AddressSanitizer + UndefinedBehaviorSanitizer, and prints what each build got wrong.
# Not part of the test suite: it checks compilers, not our code, and GCC 12 fails it.
# Usage: tests/toolchain/run.sh [compiler...]     (default: g++ clang++)
set -uo pipefail
cd "$(dirname "$0")"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
compilers=("$@")
[[ ${#compilers[@]} -eq 0 ]] && compilers=(g++ clang++)
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
for cxx in "${compilers[@]}"; do
  asio_flags=""
  [[ $cxx == clang* ]] && asio_flags="-DASIO_HAS_CO_AWAIT=1"
  for opt in -O0 -O2; do
    for flags in "$san" ""; do
      echo "== $cxx $opt ${flags:-(no sanitizer)}"
      nice "$cxx" -std=c++20 $opt -g $flags await_shapes.cpp -o "$out/shapes" || continue
      ASAN_OPTIONS=detect_leaks=0 "$out/shapes" 2>/dev/null | grep -v -E '^.{50} ok$'
      # The same two shapes over Asio's awaitable (clang with ASan cannot build Asio's
      # coroutines here, an assembler limit unrelated to these shapes).
      [[ $cxx == clang* && -n $flags ]] && continue
      nice "$cxx" -std=c++20 $opt -g $flags $asio_flags asio_shapes.cpp -o "$out/asio" || continue
      for shape in 0 1 2; do
        got="$(ASAN_OPTIONS=detect_leaks=0 "$out/asio" "$shape" 2>/dev/null)"
        echo "asio shape $shape: exit $?, printed '${got}' (expected: 0 -> 100, 1 -> 0, 2 -> 41)"
      done
    done
  done
done

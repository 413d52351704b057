#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ (the `fuzz` CMake preset) and runs them.
#
#   scripts/fuzz.sh build                       configure and build every target
#   scripts/fuzz.sh replay SECONDS [target...]  CI: each target for SECONDS, starting from
#                                               the committed corpus, which it leaves as it is
#   scripts/fuzz.sh run SECONDS [target...]     a campaign: each target for SECONDS, then its
#                                               new inputs merged into fuzz/corpus/<target>/
#   scripts/fuzz.sh campaign CPU_SECONDS [target...]
#                                               as run, but each target until it has used
#                                               CPU_SECONDS of CPU time (on a shared machine
#                                               under nice, far less than the wall time)
#   scripts/fuzz.sh merge [target...]           minimise fuzz/corpus/<target>/ again
#
# No target names: every target. Targets run one after another; start two instances with
# different targets to use two cores. Crash inputs go to build/fuzz/crashes/<target>/, logs
# to build/fuzz/logs/<target>.log; a crash makes the script fail (after the other targets).
set -euo pipefail
cd "$(dirname "$0")/.."

bin_dir=build/fuzz/fuzz
work=build/fuzz

# The longest input a target is given: big enough for what it parses to get interesting
# (several gzip members, a few HTTP/2 frames), small enough to keep the corpus small and
# the runs fast.
max_len() {
  case $1 in
    codec_*) echo 4096 ;;
    h2_*) echo 8192 ;;
    *) echo 2048 ;;
  esac
}

all_targets() {
  local f
  for f in fuzz/*_fuzz.cpp; do basename "$f" .cpp; done
}

build() {
  scripts/install-deps.sh >/dev/null
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$(nproc)"
}

# fuzz TARGET SECONDS DIR... : runs TARGET for SECONDS over the corpus directories; new
# inputs go into the first.
fuzz() {
  local t=$1 seconds=$2
  shift 2
  mkdir -p "$work/crashes/$t" "$work/logs"
  echo "== $t: ${seconds}s"
  local rc=0 timer=()
  # The CPU time actually spent, which on a busy machine is well below the wall time.
  [[ -x /usr/bin/time ]] && timer=(/usr/bin/time -f "cpu: %U s user, %S s system, %e s wall")
  "${timer[@]}" "$bin_dir/$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" -rss_limit_mb=2048 \
    -timeout="${timeout:-10}" -print_final_stats=1 -artifact_prefix="$work/crashes/$t/" "$@" \
    >"$work/logs/$t.log" 2>&1 &
  local pid=$!
  [[ -n ${cpu_limit:-} ]] && stop_at_cpu "$pid" "$cpu_limit" &
  wait "$pid" || rc=$?
  # 72: libFuzzer's exit after the interrupt that ends a campaign's run.
  [[ -n ${cpu_limit:-} ]] && ((rc == 72)) && rc=0
  grep -E '^#[0-9]+.*DONE|^stat::number_of_executed_units|^stat::average_exec_per_sec|^cpu:' \
    "$work/logs/$t.log" || true
  if ((rc != 0)); then
    echo "== $t FAILED (exit $rc); log: $work/logs/$t.log" >&2
    tail -n 40 "$work/logs/$t.log" >&2
  fi
  return "$rc"
}

# stop_at_cpu PID SECONDS: interrupts the fuzzer under PID (libFuzzer then writes its final
# stats and exits cleanly) once the processes under PID have used SECONDS of CPU time.
stop_at_cpu() {
  local pid=$1 limit=$2 used
  while kill -0 "$pid" 2>/dev/null; do
    sleep 20
    used=$(ps -o cputimes= --ppid "$pid" -p "$pid" 2>/dev/null | awk '{n += $1} END {print n + 0}')
    if ((used >= limit)); then
      # The fuzzer is PID itself, or its child when /usr/bin/time measures it.
      pkill -INT -P "$pid" 2>/dev/null || kill -INT "$pid" 2>/dev/null || true
      return 0
    fi
  done
}

# merge TARGET DIR... : fuzz/corpus/TARGET becomes the smallest set of inputs from itself
# and DIR... that keeps their coverage.
merge() {
  local t=$1
  shift
  local out=$work/merged/$t
  rm -rf "$out"
  mkdir -p "$out" "fuzz/corpus/$t"
  "$bin_dir/$t" -merge=1 -max_len="$(max_len "$t")" -rss_limit_mb=2048 -timeout=10 \
    "$out" "fuzz/corpus/$t" "$@" >"$work/logs/$t.merge.log" 2>&1
  rm -rf "fuzz/corpus/$t"
  mv "$out" "fuzz/corpus/$t"
  echo "== $t: corpus $(find "fuzz/corpus/$t" -type f | wc -l) files," \
    "$(find "fuzz/corpus/$t" -type f -printf '%s\n' | awk '{n += $1} END {print n + 0}') bytes"
}

cmd=${1:-}
shift || true
case $cmd in
  build)
    build
    exit 0
    ;;
  replay | run)
    seconds=${1:?seconds per target}
    shift
    ;;
  campaign)
    cpu_limit=${1:?CPU seconds per target}
    seconds=$((cpu_limit * 20))
    # libFuzzer's per-input limit counts wall time; at nice 19 on a busy machine a fast
    # input can wait that long for a core.
    timeout=300
    shift
    cmd=run
    ;;
  merge) ;;
  *)
    sed -n '2,17p' "$0" >&2
    exit 2
    ;;
esac

targets=("$@")
((${#targets[@]})) || mapfile -t targets < <(all_targets)
# FUZZ_NO_BUILD=1: the targets are built already (two instances must not build at once).
[[ $cmd == merge || ${FUZZ_NO_BUILD:-} == 1 ]] || build

failed=()
for t in "${targets[@]}"; do
  case $cmd in
    replay)
      # New inputs go to a scratch directory; the committed corpus is only read.
      scratch=$work/replay/$t
      rm -rf "$scratch"
      mkdir -p "$scratch" "fuzz/corpus/$t"
      fuzz "$t" "$seconds" "$scratch" "fuzz/corpus/$t" || failed+=("$t")
      ;;
    run)
      found=$work/found/$t
      mkdir -p "$found" "fuzz/corpus/$t"
      fuzz "$t" "$seconds" "$found" "fuzz/corpus/$t" || failed+=("$t")
      merge "$t" "$found"
      rm -rf "$found"
      ;;
    merge)
      merge "$t"
      ;;
  esac
done

if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi

#!/usr/bin/env bash
# long_run.sh - the long fuzzing run: builds the targets (clang, build/fuzz) and
# runs each for a number of executions (default 10^8), several targets at once,
# each from a copy of its seed corpus; with --merge, the inputs that reached new
# code are minimised into fuzz/corpus/<name>/ afterwards.
#
#   fuzz/long_run.sh [--runs N] [--seconds S] [--parallel P] [--merge] [--work DIR]
#                    [TARGET...]
#
#   --runs N       executions per target (default 100000000)
#   --seconds S    stop each target after S seconds all the same (default: no limit)
#   --parallel P   targets running at once (default: half the processors)
#   --work DIR     corpora, logs and any crash inputs (default build/fuzz/long)
#   TARGET         fuzz_* names to run (default every built target)
# Prints one line per target, "NAME: E executions in S s, exit X", and ends
# "long_run: N passed, M failed". A failed target leaves its crash input in
# DIR/NAME-crash-*. Exit status 0 only when no target found a fault.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=fuzz/options.sh
. "$here/options.sh"
runs=100000000
seconds=0
parallel=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
merge=0
work=$root/build/fuzz/long
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --merge) merge=1; shift ;;
    --work) work=$2; shift 2 ;;
    -*) echo "usage: $0 [--runs N] [--seconds S] [--parallel P] [--merge] [--work DIR]" \
          "[TARGET...]" >&2
        exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

CC=clang CXX=clang++ cmake -S "$root" -B "$root/build/fuzz" -DCMAKE_BUILD_TYPE=Debug \
  -DTOLVANE_FUZZ=ON -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=OFF >/dev/null || exit 1
cmake --build "$root/build/fuzz" -j"$(nproc)" >/dev/null || exit 1
bin=$root/build/fuzz/bin
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$bin"/fuzz_*; do [ -x "$t" ] && targets+=("$(basename "$t")"); done
fi
mkdir -p "$work"

# run_one NAME - the target for its executions; its summary line in DIR/NAME.result
run_one() {
  local name=$1 corpus=$work/$1/corpus seeds start status
  mkdir -p "$corpus"
  seeds=$(fuzz_seeds "$name")
  [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null
  start=$SECONDS
  "$bin/$name" -runs="$runs" -max_total_time="$seconds" -max_len="$(fuzz_max_len "$name")" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$name-crash-" \
    "$corpus" > "$work/$name.log" 2>&1
  status=$?
  local executions
  executions=$(awk '/stat::number_of_executed_units/ { print $2 }' "$work/$name.log")
  echo "$name: ${executions:-?} executions in $((SECONDS - start)) s, exit $status" \
    > "$work/$name.result"
  if [ "$merge" -eq 1 ] && [ "$status" -eq 0 ] && [ -d "$seeds" ]; then
    "$bin/$name" -merge=1 -max_len="$(fuzz_max_len "$name")" "$seeds" "$corpus" \
      >> "$work/$name.log" 2>&1
  fi
  return "$status"
}

running=()
for name in "${targets[@]}"; do
  [ -x "$bin/$name" ] || { echo "long_run: no target $name" >&2; exit 2; }
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 5; done
  echo "-- $name: $runs executions"
  run_one "$name" &
  running+=($!)
done
passed=0
failed=0
for i in "${!running[@]}"; do
  if wait "${running[$i]}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  cat "$work/${targets[$i]}.result"
done
echo "long_run: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

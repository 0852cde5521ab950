#!/usr/bin/env bash
# run_all.sh BIN_DIR - run every built fuzz target (BIN_DIR/fuzz_*) for
# TV_FUZZ_SECONDS seconds each (default 15), starting from the seed corpus in
# fuzz/corpus/<name without "fuzz_">/, inputs as long as options.sh says.
# Builds nothing. Exit status 0 only when no target found a fault.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=fuzz/options.sh
. "$here/options.sh"
bin=${1:?usage: run_all.sh BIN_DIR}
seconds=${TV_FUZZ_SECONDS:-15}
work=$(mktemp -d /tmp/tv_fuzz_run_XXXXXX)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
shopt -s nullglob
for target in "$bin"/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$work/$name"
  mkdir -p "$corpus"
  seeds=$(fuzz_seeds "$name")
  [ -d "$seeds" ] && cp "$seeds"/* "$corpus"/ 2>/dev/null
  max_len=$(fuzz_max_len "$name")
  echo "-- $name for ${seconds}s"
  if "$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$work/$name-" "$corpus" >"$work/$name.log" 2>&1; then
    tail -n 2 "$work/$name.log"
    passed=$((passed + 1))
  else
    tail -n 40 "$work/$name.log"
    # the whole input in base64, so that a run elsewhere (CI) can be replayed:
    # base64 -d > crash, then BIN_DIR/NAME crash
    for a in "$work/$name"-*; do
      echo "artifact: $a"; od -c "$a" | head -20
      echo "artifact in base64:"; base64 -w 0 "$a"; echo
    done
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]

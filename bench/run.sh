#!/usr/bin/env bash
# run.sh - the benchmark in one command: build the system (RelWithDebInfo, in
# build/bench), then measure it against Postfix's delivery client on loopback
# with bench/bench.py. Needs root (a private network namespace, a private
# Postfix instance); installs what is missing (scripts/setup.sh, gnuplot-nox
# for the plot).
#   bench/run.sh [bench.py options...]      e.g. bench/run.sh --cases 1,2 --reps 3
# Results: build/bench/bench/summary.txt (also printed), summary.csv,
# results.csv, bench.png. The full run takes about an hour (cases 9 and 10 about
# fifteen minutes of it).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
if ! command -v gnuplot >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq gnuplot-nox >/dev/null
fi
cmake -S "$here" -B "$here/build/bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=ON >/dev/null
cmake --build "$here/build/bench" -j"$(nproc)" --target tolvane tolvanee te_addr tv_bench_tool
exec /usr/bin/python3 "$here/bench/bench.py" --bin "$here/build/bench/bin" \
  --out "$here/build/bench/bench" "$@"

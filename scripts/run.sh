#!/usr/bin/env bash
# run.sh - build the system and start the delivery host on a base directory.
#   scripts/run.sh [BASE_DIR] [tolvane run options...]
# BASE_DIR defaults to $TOLVANE_BASE, else ~/tolvane. A new base directory is set
# up with `tolvane init` (a commented TOLVANE.INI to edit). Stop with Ctrl-C.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
base=${1:-${TOLVANE_BASE:-$HOME/tolvane}}
[ $# -gt 0 ] && shift

"$here/scripts/setup.sh" --run
cmake -S "$here" -B "$here/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=OFF >/dev/null
cmake --build "$here/build/release" -j"$(nproc)"
bin="$here/build/release/bin/tolvane"
if [ ! -f "$base/TOLVANE.INI" ]; then
  "$bin" init --base "$base"
  echo "run: new base directory $base - edit $base/TOLVANE.INI (MYNAME, NAMESERVERS)"
fi
exec "$bin" run --base "$base" "$@"

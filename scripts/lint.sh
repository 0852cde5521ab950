#!/usr/bin/env bash
# lint.sh - the tree's one style and its fault checks:
#   1. clang-format (.clang-format) leaves every C++ file as it stands
#   2. clang-tidy (.clang-tidy) finds nothing in any translation unit
# Run by test.sh (and so by CI); `scripts/lint.sh --fix` rewrites the files
# with clang-format instead of checking them. Exit status 0 only when clean.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

mapfile -t sources < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find . -name '*.cpp' -o -name '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${sources[@]}"
  exit 0
fi

echo "== clang-format"
clang-format --dry-run --Werror "${sources[@]}"
echo "clang-format: clean"

echo "== clang-tidy"
cmake -S . -B build/tidy -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DTOLVANE_BENCH=ON >/dev/null
log=build/tidy/clang-tidy.log
if ! run-clang-tidy-14 -p build/tidy -quiet -j"$(nproc)" >"$log" 2>&1; then
  grep -E "(error|warning):" "$log" | sed 's/\x1b\[[0-9;]*m//g' | head -50
  echo "clang-tidy: findings (whole output in $log)"
  exit 1
fi
echo "clang-tidy: clean"

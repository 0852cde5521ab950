#!/usr/bin/env bash
# test.sh - build everything and pass the tests, from a fresh machine:
#   1. install what is missing (scripts/setup.sh), then the style and fault
#      checks (scripts/lint.sh: clang-format, clang-tidy)
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build, every test
#   3. ThreadSanitizer build, the tests labelled "threads"
#   4. the 32-bit layout check of the binary interface (-m32)
#   5. the libFuzzer targets (clang), each run briefly
#   6. a Release build with warnings as errors (build only: the products and
#      the benchmark tool, no tests)
#   7. the Debian package (scripts/package.sh, build/release: the RelWithDebInfo
#      configuration that scripts/run.sh ships) installed into a fresh root and
#      run as its service (tests/package/package_test.sh)
# Builds live in build/asan, build/tsan, build/fuzz, build/release-check and
# build/release. Exit status 0 only when every step passed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=$(nproc)
fuzz_seconds=${TV_FUZZ_SECONDS:-15}

"$here/scripts/setup.sh"
"$here/scripts/lint.sh"

# no_skips LOG - every peer the tests need is installed by setup.sh, so a test
# that skipped itself is broken here; TV_ALLOW_SKIPS=1 tolerates skips.
no_skips() {
  if grep -q "(Skipped)" "$1" && [ "${TV_ALLOW_SKIPS:-0}" != 1 ]; then
    echo "tests skipped themselves (see above); set TV_ALLOW_SKIPS=1 to accept that"
    grep "(Skipped)" "$1"
    exit 1
  fi
}

echo "== layout check (-m32)"
g++ -m32 -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$here" tests/layout/layout_check.cpp
echo "layout check: 32-bit offsets and sizes hold"

echo "== address;undefined build and tests"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE="address;undefined" \
  -DTOLVANE_BENCH=ON >/dev/null
cmake --build build/asan -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
# the mail log of the hosts under test never reaches this machine's syslog
export TOLVANE_SYSLOG_SOCKET=none
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && ctest --output-on-failure -j"$jobs" --timeout 600) | tee build/asan/ctest.log
no_skips build/asan/ctest.log

echo "== thread build and threaded tests"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=thread \
  -DTOLVANE_BENCH=OFF >/dev/null
cmake --build build/tsan -j"$jobs"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
(cd build/tsan && ctest --output-on-failure -j"$jobs" -L threads --timeout 600) |
  tee build/tsan/ctest.log
no_skips build/tsan/ctest.log

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz targets (${fuzz_seconds}s each)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_FUZZ=ON \
    -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=OFF >/dev/null
  cmake --build build/fuzz -j"$jobs"
  TV_FUZZ_SECONDS=$fuzz_seconds bash fuzz/run_all.sh build/fuzz/bin
fi
echo "== Release build (build only)"
cmake -S . -B build/release-check -DCMAKE_BUILD_TYPE=Release -DTOLVANE_TESTS=OFF \
  -DTOLVANE_BENCH=ON >/dev/null
cmake --build build/release-check -j"$jobs"
echo "== Debian package"
deb=$("$here/scripts/package.sh" | sed -n 's/^package: //p')
bash tests/package/package_test.sh "$deb"
echo "== all tests passed"

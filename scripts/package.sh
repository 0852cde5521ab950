#!/usr/bin/env bash
# package.sh - build the Debian package of the system from this tree:
#   scripts/package.sh [OUT_DIR]
# Configures and builds build/release (RelWithDebInfo, no tests, prefix /usr)
# and lets CPack's DEB generator make tolvane_VERSION_ARCH.deb from the install
# rules (cmake/packaging/packaging.cmake, man/). The package lands in OUT_DIR
# (default build/package); its path is the last line printed. Needs what
# scripts/setup.sh --run installs, scdoc for the manual pages and dpkg-dev
# (dpkg-shlibdeps) for the dependencies.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/build/package}
build=$here/build/release

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DTOLVANE_TESTS=OFF -DTOLVANE_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
[ -f "$build/man/tolvane.1.gz" ] || { echo "package.sh: the manual pages were not built (scdoc missing?)" >&2; exit 1; }
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls -t "$out"/tolvane_*.deb | head -n 1)
echo "package: $deb"

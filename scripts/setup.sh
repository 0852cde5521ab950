#!/usr/bin/env bash
# setup.sh - install what building, running and testing the system needs on a
# Debian machine: compilers and libraries, and the third-party servers the tests
# start on loopback. Idempotent; only installs what is missing.
#   scripts/setup.sh          everything (build, run and test)
#   scripts/setup.sh --run    only what building and running the host needs
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

run_packages=(build-essential cmake pkg-config libssl-dev libc-ares-dev libsqlite3-dev
  libcpp-httplib-dev nlohmann-json3-dev openssl libpq-dev libcrypt-dev)
test_packages=(googletest libgtest-dev gcc-multilib g++-multilib clang libclang-rt-14-dev
  clang-format clang-tidy scdoc
  postfix dnsmasq-base knot python3 python3-aiosmtpd python3-dkim python3-nacl swaks bind9-dnsutils
  nodejs chromium postgresql iproute2 bsd-mailx faketime lintian ucf)

packages=("${run_packages[@]}")
if [ "${1:-}" != "--run" ]; then packages+=("${test_packages[@]}"); fi

sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # postfix asks questions on install; answer them (the system instance is never used)
  echo "postfix postfix/main_mailer_type select Local only" | $sudo_cmd debconf-set-selections
  echo "postfix postfix/mailname string localhost.localdomain" | $sudo_cmd debconf-set-selections
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ "${1:-}" != "--run" ] && ! command -v npm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive ${sudo_cmd:-} apt-get install -y -qq npm >/dev/null
fi
# The npm SMTP server used as a test peer lives in its own folder of the tree.
if [ "${1:-}" != "--run" ] && [ -f "$here/tests/peers/node/package.json" ] &&
   [ ! -d "$here/tests/peers/node/node_modules/smtp-server" ]; then
  (cd "$here/tests/peers/node" && npm install --no-audit --no-fund --silent)
fi
# The browser tests drive Debian's chromium with playwright-core (no browser download).
if [ "${1:-}" != "--run" ] && [ -f "$here/tests/browser/package.json" ] &&
   [ ! -d "$here/tests/browser/node_modules/playwright-core" ]; then
  (cd "$here/tests/browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \
    npm install --no-audit --no-fund --silent)
fi
echo "setup: done"

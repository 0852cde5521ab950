#!/usr/bin/env bash
# package_test.sh - the Debian package as an administrator meets it, without a
# container and without systemd:
#   tests/package/package_test.sh DEB
# 1. the package holds what it must (dpkg-deb -c) and its dependencies can be
#    met on this machine (apt-get --simulate);
# 2. dpkg --root installs it into a fresh root of its own (the maintainer
#    scripts run chrootless with DPKG_ROOT) with a debconf answer preseeded:
#    the system user tolvane, the settings in /etc/tolvane (TOLVANE.INI with
#    the mail name from /etc/mailname, the conffile TOLVANEE.ACL) owned by it,
#    the base directory /var/lib/tolvane linking to them, the sendmail and mailq
#    alternatives;
# 3. the unit's ExecStart, started directly as the unit's User (the root's paths
#    put in front of its absolute names) with a notification socket as systemd
#    gives a Type=notify service, serves a base directory pointed at a dnsmasq
#    and an aiosmtpd on loopback and that `tolvane check` finds clean; it says
#    READY=1; a message submitted by the installed program, and one that
#    another local user hands to the installed sendmail -t, arrive at the
#    server at once; SIGTERM stops the service with status 0 after STOPPING=1;
# 4. an upgrade over itself keeps the changed conffiles and TOLVANE.INI;
#    reconfiguring (answers typed to debconf's teletype frontend) writes the new
#    mail name and the smarthost's route and keeps the administrator's edits;
#    removal gives up the alternatives and keeps the queue; a purge removes the
#    settings, the debconf answers and the logs, and the queue only when it is
#    empty (else it stays, with a message); a new installation with the mail
#    name and a smarthost preseeded writes both, and an upgrade keeps the
#    route's login that the administrator added;
# lintian finds nothing (scripts/setup.sh installs it).
# Needs root (ownership, setpriv). Ports 29425 (SMTP) and 29453 (DNS). Every
# wait is bounded; only the processes started here are stopped, by their PID.
# Prints "package test: N passed, 0 failed" and exits 0 when every check held.
set -euo pipefail
# the installed service's mail log never reaches this machine's syslog
export TOLVANE_SYSLOG_SOCKET=${TOLVANE_SYSLOG_SOCKET-none}
# debconf asks nothing unless a step types its answers; ucf keeps the
# administrator's TOLVANE.INI where it would ask (its default)
export DEBIAN_FRONTEND=noninteractive UCF_FORCE_CONFFOLD=1
deb=$(realpath "${1:?usage: package_test.sh DEB}")
here=$(cd "$(dirname "$0")" && pwd)
peers=$here/../peers/e2e/peers.sh
smtp_port=29425
dns_port=29453
passed=0

work=$(mktemp -d /tmp/tv-package-XXXXXX)
chmod 755 "$work"
root=$work/root
service_pid=""
notify_pid=""

cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -9 "$service_pid" 2>/dev/null || true
  fi
  if [ -n "$notify_pid" ]; then
    kill "$notify_pid" 2>/dev/null || true
  fi
  "$peers" stop "$work" pyplain >/dev/null 2>&1 || true
  "$peers" stop "$work" dns >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "package test: FAILED: $*" >&2
  for f in "$root/var/lib/tolvane/logs/"*.log "$work/service.err"; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
  done
  echo "package test: $passed passed, 1 failed" >&2
  exit 1
}
ok() {
  passed=$((passed + 1))
  echo "ok - $*"
}

# 1. contents and dependencies
contents=$(dpkg-deb -c "$deb")
for path in ./usr/lib/tolvane/tolvane ./usr/lib/tolvane/tolvanee.so ./usr/lib/tolvane/te_addr.so \
  ./usr/lib/tolvane/libbaselib.so ./usr/lib/tolvane/libtcpip.so ./usr/lib/tolvane/libpxui.so \
  ./usr/bin/tolvane ./usr/lib/tolvane/sendmail ./usr/lib/tolvane/mailq \
  ./usr/lib/systemd/system/tolvane.service ./etc/logrotate.d/tolvane ./etc/tolvane/TOLVANEE.ACL \
  ./usr/share/man/man1/tolvane.1.gz ./usr/share/man/man5/tolvane.ini.5.gz \
  ./usr/share/man/man7/tolvane-console.7.gz; do
  grep -qE " $path( |$)" <<<"$contents" || fail "the package lacks $path"
done
grep -qE ' ./usr/bin/tolvane -> \.\./lib/tolvane/tolvane$' <<<"$contents" ||
  fail "/usr/bin/tolvane is not a relative link to /usr/lib/tolvane/tolvane"
ok "the package holds the programs, libraries, links, unit, logrotate file, access list and manual pages"

apt-get install --simulate -qq "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "the dependencies cannot be met"; }
fields=$(dpkg-deb -f "$deb" Provides Conflicts Replaces Depends)
for want in "Provides: mail-transport-agent" "Conflicts: mail-transport-agent" \
  "Replaces: mail-transport-agent"; do
  grep -qx "$want" <<<"$fields" || fail "the control file lacks '$want'"
done
grep -E '^Depends:' <<<"$fields" | tr ',' '\n' | grep -vq '(' &&
  fail "an unversioned dependency: $(grep -E '^Depends:' <<<"$fields")"
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh installs it)"
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian finds problems"; }
ok "lintian finds nothing; Provides, Conflicts and Replaces mail-transport-agent; versioned Depends"
ok "apt can meet the dependencies ($(dpkg-deb -f "$deb" Depends | tr -d '\n' | cut -c1-60)...)"

# 2. a fresh root: what base-passwd and dpkg's own files give every Debian system
mkdir -p "$root/etc" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" \
  "$root/var/lib/dpkg/alternatives" "$root/etc/alternatives" "$root/usr/sbin" "$root/usr/bin"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
echo "root:x:0:0:root:/root:/bin/sh" >"$root/etc/passwd"
echo "root:x:0:" >"$root/etc/group"
echo "mail.package.test" >"$root/etc/mailname"
# debconf's database in the root (debconf reads DPKG_ROOT), and ucf registered
# there as installed, which its own questions need
mkdir -p "$root/var/cache/debconf"
cp /etc/debconf.conf "$root/etc/debconf.conf"
{
  dpkg-query -s ucf | grep -E '^(Package|Version|Architecture|Maintainer):'
  printf 'Status: install ok installed\nDescription: ucf\n\n'
} >>"$root/var/lib/dpkg/status"
cp "$(dpkg-query --control-path ucf templates)" "$root/var/lib/dpkg/info/ucf.templates"
preseed() { DPKG_ROOT=$root debconf-set-selections || fail "debconf-set-selections failed"; }
echo "tolvane tolvane/delivery select direct" | preseed
dpkg_root() {
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" \
    >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --root $* failed"; }
}
# the package's dependencies are this machine's libraries (checked above)
dpkg_root -i "$deb"
ok "dpkg --root installs the package with a preseeded answer, maintainer scripts included"

line=$(grep '^tolvane:' "$root/etc/passwd") || fail "postinst made no user tolvane"
IFS=: read -r _ _ uid gid _ home shell <<<"$line"
[ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "tolvane is not a system user (uid $uid)"
[ "$home" = /var/lib/tolvane ] && [ "$shell" = /usr/sbin/nologin ] ||
  fail "tolvane has home $home and shell $shell"
base=$root/var/lib/tolvane
etc=$root/etc/tolvane
[ "$(stat -c '%u:%g %a' "$base")" = "$uid:$gid 711" ] ||
  fail "the base directory is $(stat -c '%u:%g %a' "$base"), not $uid:$gid 711"
[ "$(stat -c %u "$base/TE_TS.TOL")" = "$uid" ] && [ -d "$base/queue" ] ||
  fail "init did not run as tolvane in the base directory"
for f in TOLVANE.INI TOLVANEE.ACL; do
  [ "$(readlink "$base/$f")" = "../../../etc/tolvane/$f" ] ||
    fail "$base/$f does not link to /etc/tolvane/$f"
  [ "$(stat -c %u "$etc/$f")" = "$uid" ] || fail "/etc/tolvane/$f does not belong to tolvane"
done
[ "$(stat -c '%u %a' "$etc")" = "$uid 750" ] && [ "$(stat -c %a "$etc/TOLVANE.INI")" = 600 ] ||
  fail "/etc/tolvane is $(stat -c '%u %a' "$etc"), its TOLVANE.INI $(stat -c %a "$etc/TOLVANE.INI")"
grep -qx "MYNAME: mail.package.test" "$etc/TOLVANE.INI" ||
  fail "MYNAME is not the root's /etc/mailname: $(grep MYNAME: "$etc/TOLVANE.INI")"
grep -q '^\[Routes\]' "$etc/TOLVANE.INI" && fail "direct delivery wrote a route"
grep -qx "/etc/tolvane/TOLVANEE.ACL" "$root/var/lib/dpkg/info/tolvane.conffiles" ||
  fail "TOLVANEE.ACL is no conffile"
ok "a system user tolvane ($uid:$gid) owns /var/lib/tolvane and /etc/tolvane, the base links to the settings there, MYNAME from /etc/mailname"

for name in /usr/sbin/sendmail /usr/bin/mailq /usr/bin/newaliases /usr/lib/sendmail; do
  link=$(readlink "$root$name") || fail "no alternative link $name"
  target=$(readlink "$root$link") || fail "$name -> $link leads nowhere"
  [ "$(readlink -f "$root$target")" = "$root/usr/lib/tolvane/tolvane" ] ||
    fail "$name leads to $target, not the host"
done
ok "sendmail, mailq, newaliases and /usr/lib/sendmail are alternatives leading to the host"

# 3. the service: the unit's ExecStart as the unit's user
unit=$root/usr/lib/systemd/system/tolvane.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
user=$(sed -n 's/^User=//p' "$unit")
[ "$user" = tolvane ] || fail "the unit runs as '$user'"
grep -q '^Type=notify$' "$unit" && grep -q '^ProtectSystem=strict$' "$unit" &&
  grep -q '^NoNewPrivileges=yes$' "$unit" &&
  grep -q '^ReadWritePaths=/var/lib/tolvane -/etc/tolvane -/var/mail$' "$unit" &&
  grep -q '^AmbientCapabilities=CAP_NET_BIND_SERVICE CAP_CHOWN$' "$unit" ||
  fail "the unit lacks its type or its sandbox"
read -r -a command <<<"$exec_start"
for i in "${!command[@]}"; do
  case ${command[$i]} in /*) command[$i]=$root${command[$i]} ;; esac
done

"$peers" start dns "$work" "$dns_port" >/dev/null
"$peers" start aiosmtpd "$work" pyplain 127.0.0.13 "$smtp_port" >/dev/null
ini=$base/TOLVANE.INI
# POLL stays the 30 s that init writes: new messages go out at once all the same
# (edited where the base's link leads, as an administrator edits /etc/tolvane)
sed -i --follow-symlinks -e "s/^MYNAME:.*/MYNAME: package.test/" \
  -e "s/^SERVER_PORT:.*/SERVER_PORT: $smtp_port/" "$ini"
sed -i --follow-symlinks "/^\[TolvaneE\]/a NAMESERVERS: 127.0.0.1:$dns_port" "$ini"
# the test's server is a loopback exchanger, which the module refuses unless
# the access list names it (appended through the link: the conffile keeps its
# owner and mode)
printf '127.0.0.*,0,the package test server on loopback\r\n' >>"$base/TOLVANEE.ACL"

as_tolvane=(setpriv --reuid="$uid" --regid="$gid" --clear-groups --) # execs: $! is the service
"${as_tolvane[@]}" "$root/usr/bin/tolvane" check --base "$base" >"$work/check.out" 2>&1 ||
  { cat "$work/check.out" >&2; fail "tolvane check finds the configured installation broken"; }
ok "tolvane check finds the configured installation clean"

# systemd's notification socket: every datagram becomes one line of notify.log
python3 - "$work/notify.sock" "$work/notify.log" <<'EOF_NOTIFY' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
with open(sys.argv[2], "a") as log:
    while True:
        log.write(s.recv(4096).decode(errors="replace").replace("\n", " ") + "\n")
        log.flush()
EOF_NOTIFY
notify_pid=$!
for _ in $(seq 50); do
  [ -S "$work/notify.sock" ] && break
  sleep 0.1
done
NOTIFY_SOCKET=$work/notify.sock "${as_tolvane[@]}" "${command[@]}" >"$work/service.out" \
  2>"$work/service.err" &
service_pid=$!
for _ in $(seq 150); do
  grep -q '^READY=1' "$work/notify.log" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || fail "the service stopped at once"
  sleep 0.1
done
grep -q '^READY=1' "$work/notify.log" 2>/dev/null || fail "the service told no READY=1 within 15 s"
[ -S "$base/tolvane.sock" ] || fail "the service serves no control socket"
[ "$(stat -c %u /proc/$service_pid)" = "$uid" ] || fail "the service does not run as tolvane"
ok "ExecStart runs as tolvane, serves its control socket and tells systemd READY=1"

printf 'Subject: from the package\n\nDelivered by the installed service.\n' |
  "${as_tolvane[@]}" "$root/usr/bin/tolvane" submit --base "$base" -f admin@package.test user@pyplain.test ||
  fail "submit through the installed program failed"
capture=$work/pyplain/capture/messages.jsonl
for _ in $(seq 150); do
  [ -s "$capture" ] && break
  sleep 0.1
done
grep -q '"user@pyplain.test"' "$capture" 2>/dev/null || fail "the message did not arrive within 15 s"
ok "a message submitted through the installed program reaches the SMTP server"

# another local user's script: sendmail -t, the name the alternatives give the host
# (a second after the first message: the scans new jobs force come one a second)
sleep 1.1
printf 'From: nobody@package.test\nTo: local@pyplain.test\nSubject: from a script\n\nHi.\n' |
  setpriv --reuid=65534 --regid=65534 --clear-groups -- \
    env TOLVANE_BASE="$base" "$root/usr/lib/tolvane/sendmail" -t ||
  fail "sendmail -t of a local user failed"
sent=$(date +%s%N)
for _ in $(seq 1000); do
  grep -q '"local@pyplain.test"' "$capture" 2>/dev/null && break
  sleep 0.01
done
arrived=$(date +%s%N)
grep -q '"local@pyplain.test"' "$capture" 2>/dev/null ||
  fail "the message of sendmail -t did not arrive within 10 s"
ms=$(((arrived - sent) / 1000000))
[ "$ms" -lt 5000 ] || fail "the message of sendmail -t took $ms ms (POLL is 30 s)"
ok "sendmail -t of another local user reaches the SMTP server $ms ms after it returned"

kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=""
[ "$status" = 0 ] || fail "the service left with status $status after SIGTERM"
grep -q '^STOPPING=1' "$work/notify.log" || fail "the service told systemd no STOPPING=1"
ok "SIGTERM stops the service with status 0 after STOPPING=1"

# 4. an upgrade over itself: the changed conffiles and the settings stay
echo "# changed by the administrator" >>"$root/etc/logrotate.d/tolvane"
cp "$ini" "$work/ini.before"
cp "$etc/TOLVANEE.ACL" "$work/acl.before"
dpkg_root -i "$deb"
grep -q "^# changed by the administrator" "$root/etc/logrotate.d/tolvane" ||
  fail "the upgrade replaced the changed conffile /etc/logrotate.d/tolvane"
cmp -s "$etc/TOLVANEE.ACL" "$work/acl.before" || fail "the upgrade changed TOLVANEE.ACL"
cmp -s "$ini" "$work/ini.before" || fail "the upgrade changed TOLVANE.INI"
[ -L "$base/TOLVANE.INI" ] || fail "the upgrade replaced the link TOLVANE.INI"
ok "an upgrade over itself keeps the changed conffiles (logrotate, TOLVANEE.ACL) and TOLVANE.INI"

# dpkg-reconfigure has no --root: what it runs, run here (the postinst under
# debconf's frontend runs the config script first), the answers typed
version=$(dpkg-deb -f "$deb" Version)
printf 'mail.reconfigured.test\n2\nrelay.package.test:2525\n' |
  DPKG_ROOT=$root DPKG_ADMINDIR=$root/var/lib/dpkg DEBCONF_RECONFIGURE=1 DEBIAN_FRONTEND=teletype \
    DEBIAN_PRIORITY=low "$root/var/lib/dpkg/info/tolvane.postinst" configure "$version" \
    >"$work/reconfigure.log" 2>&1 || { cat "$work/reconfigure.log" >&2; fail "reconfiguring failed"; }
grep -q "Mail name of this system" "$work/reconfigure.log" ||
  fail "reconfiguring did not ask for the mail name"
grep -qx "MYNAME: mail.reconfigured.test" "$etc/TOLVANE.INI" &&
  [ "$(cat "$root/etc/mailname")" = mail.reconfigured.test ] ||
  fail "the new mail name is not in TOLVANE.INI and /etc/mailname"
sed -n '/^\[Routes\]/,$p' "$etc/TOLVANE.INI" | grep -qx 'ROUTE: \*  relay.package.test:2525 starttls' ||
  fail "no route to the smarthost: $(sed -n '/^\[Routes\]/,$p' "$etc/TOLVANE.INI")"
grep -qx "SERVER_PORT: $smtp_port" "$etc/TOLVANE.INI" && [ -L "$base/TOLVANE.INI" ] &&
  [ "$(stat -c '%u %a' "$etc/TOLVANE.INI")" = "$uid 600" ] ||
  fail "reconfiguring lost the administrator's edit, the link or the file's owner"
ok "reconfiguring asks again and writes the mail name and the smarthost's route, keeping the edits"

# a message that waits (no host runs), then removal and purge: the queue stays
printf 'Subject: waits\n\nx\n' |
  "${as_tolvane[@]}" "$root/usr/bin/tolvane" submit --base "$base" -f a@package.test w@pyplain.test ||
  fail "submit without a running host failed"
dpkg_root -r tolvane
[ ! -e "$root/usr/sbin/sendmail" ] && [ ! -L "$root/usr/sbin/sendmail" ] ||
  fail "removal left the sendmail alternative"
[ -f "$base/TOLVANE.INI" ] && [ -d "$base/queue" ] || fail "removal took the base directory"
ok "removal gives up the alternatives and keeps the base directory"
dpkg_root -P tolvane
[ -d "$base/queue" ] && [ ! -e "$ini" ] && [ ! -L "$ini" ] && [ ! -e "$base/logs" ] ||
  fail "a purge with mail in the queue: $(ls -A "$base" 2>&1 | tr '\n' ' ')"
[ ! -e "$etc" ] || fail "a purge left /etc/tolvane: $(ls -A "$etc" | tr '\n' ' ')"
grep -q 'tolvane/' "$root/var/cache/debconf/config.dat" && fail "a purge left the debconf answers"
grep -q "the queue in .*/var/lib/tolvane/queue still holds mail" "$work/dpkg.log" ||
  { cat "$work/dpkg.log" >&2; fail "the purge did not say where the queue was kept"; }
ok "a purge with mail waiting removes the settings, the answers and logs, keeps the queue and says where"

# a new installation with both answers preseeded; then an empty queue: the
# purge takes the whole base directory
rm -rf "$base"
printf '%s\n' "tolvane tolvane/mailname string mail.preseeded.test" \
  "tolvane tolvane/delivery select smarthost" "tolvane tolvane/smarthost string relay.package.test" |
  preseed
dpkg_root -i "$deb"
grep -qx "MYNAME: mail.preseeded.test" "$etc/TOLVANE.INI" &&
  [ "$(cat "$root/etc/mailname")" = mail.preseeded.test ] &&
  sed -n '/^\[Routes\]/,$p' "$etc/TOLVANE.INI" | grep -qx 'ROUTE: \*  relay.package.test:25 starttls' ||
  fail "the preseeded mail name or smarthost is not in TOLVANE.INI: $(grep -E '^(MYNAME|ROUTE):' "$etc/TOLVANE.INI")"
ok "a new installation takes the preseeded mail name and smarthost"
# the administrator gives the smarthost's route a login: an upgrade, which
# asks again with what the file holds, keeps the line as it is
sed -i 's|^ROUTE: \*  relay.package.test:25 starttls$|& auth=/etc/tolvane/relay.auth|' "$etc/TOLVANE.INI"
dpkg_root -i "$deb"
[ "$(grep -c '^ROUTE:' "$etc/TOLVANE.INI")" = 1 ] &&
  grep -qx 'ROUTE: \*  relay.package.test:25 starttls auth=/etc/tolvane/relay.auth' "$etc/TOLVANE.INI" ||
  fail "the upgrade changed the smarthost's route: $(grep '^ROUTE:' "$etc/TOLVANE.INI")"
ok "an upgrade keeps the administrator's login on the smarthost's route"
dpkg_root -r tolvane
dpkg_root -P tolvane
[ ! -e "$base" ] || fail "a purge of an empty queue left $(ls -A "$base" | tr '\n' ' ')"
ok "a purge with an empty queue removes the base directory"

echo "package test: $passed passed, 0 failed"

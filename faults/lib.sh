#!/bin/bash
# lib.sh - what the fault campaigns (crash.sh, net_faults.sh, soak.sh) share:
# a work folder, a name server and receiving servers on loopback, a base
# directory of the built `tolvane`, its settings, and bounded waits. Sourced,
# never run. Every process started here is recorded in $FL_WORK/pids and ended
# by its PID when the campaign ends (fl_cleanup); nothing is ended by name.
#
# Needs: FL_BIN, the folder of the built tolvane (build/*/bin). Tools: dnsmasq
# (dnsmasq-base), smtp-sink (postfix), python3, all installed by scripts/setup.sh.
# Traffic stays on 127.0.0.0/8; run a campaign inside a private network
# namespace when another may use the same ports.

FL_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FL_SMTP_PORT=${FL_SMTP_PORT:-23025}
FL_DNS_PORT=${FL_DNS_PORT:-23053}

fl_die() { echo "$FL_NAME: $*" >&2; exit 1; }
fl_say() { echo "$FL_NAME: $*"; }

# fl_setup NAME [WORK] - the campaign's name and its work folder (made when not
# given); the folder is removed at the end unless FL_KEEP=1 or the campaign failed.
fl_setup() {
  FL_NAME=$1
  [ -x "${FL_BIN:-}/tolvane" ] || fl_die "no tolvane in FL_BIN='${FL_BIN:-}' (build first)"
  FL_BIN=$(cd "$FL_BIN" && pwd)
  if [ -n "${2:-}" ]; then
    FL_WORK=$2
    mkdir -p "$FL_WORK" || fl_die "cannot make $FL_WORK"
  else
    FL_WORK=$(mktemp -d "/tmp/tv-$FL_NAME-XXXXXX") || fl_die "cannot make a work folder"
  fi
  FL_WORK=$(cd "$FL_WORK" && pwd)
  : > "$FL_WORK/pids"
  FL_FAILED=1
  trap fl_cleanup EXIT
  trap 'exit 130' INT TERM
}

# running PID - the process exists and is not a zombie waiting to be reaped
fl_running() {
  kill -0 "$1" 2>/dev/null || return 1
  [ "$(sed -E 's/^[0-9]+ \(.*\) (.).*/\1/' "/proc/$1/stat" 2>/dev/null)" != Z ]
}

# fl_track PID - end PID when the campaign ends
fl_track() { echo "$1" >> "$FL_WORK/pids"; }

# fl_child PID - PID runs and is a child of this script (so never a reused PID)
fl_child() {
  fl_running "$1" &&
    [ "$(sed -E 's/^[0-9]+ \(.*\) . ([0-9]+) .*/\1/' "/proc/$1/stat" 2>/dev/null)" = "$$" ]
}

# fl_stop_pid PID [SECONDS] - SIGTERM, wait (default 10 s), then SIGKILL
fl_stop_pid() {
  local pid=$1 limit=$(( ${2:-10} * 10 ))
  fl_running "$pid" || return 0
  kill "$pid" 2>/dev/null
  for _ in $(seq "$limit"); do fl_running "$pid" || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
  for _ in $(seq 50); do fl_running "$pid" || return 0; sleep 0.1; done
}

fl_cleanup() {
  local rc=$?
  trap - EXIT
  [ -n "${FL_HOST_PID:-}" ] && fl_child "$FL_HOST_PID" && fl_stop_pid "$FL_HOST_PID" 15
  if [ -s "$FL_WORK/pids" ]; then
    for pid in $(tac "$FL_WORK/pids"); do fl_child "$pid" && fl_stop_pid "$pid" 5; done
  fi
  wait 2>/dev/null
  if [ "$rc" -eq 0 ] && [ "$FL_FAILED" -eq 0 ] && [ "${FL_KEEP:-0}" != 1 ]; then
    rm -rf "$FL_WORK"
  else
    echo "$FL_NAME: work folder kept: $FL_WORK" >&2
  fi
  exit "$rc"
}

# fl_wait SECONDS COMMAND... - 0 once COMMAND succeeds (checked every 0.2 s)
fl_wait() {
  local limit=$(( $1 * 5 )); shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.2; done
  return 1
}

# fl_listening ADDR PORT - something accepts connections there
fl_listening() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# fl_start_dns ZONE_FILE - dnsmasq on 127.0.0.1:$FL_DNS_PORT answering from the
# dnsmasq lines in ZONE_FILE (mx-host=, host-record=, ...); nothing forwarded.
fl_start_dns() {
  local dir=$FL_WORK/dns
  mkdir -p "$dir"
  {
    echo "port=$FL_DNS_PORT"
    echo "listen-address=127.0.0.1"
    echo "bind-interfaces"
    echo "no-resolv"
    echo "no-hosts"
    echo "no-poll"
    echo "no-negcache"
    echo "local=/test/"
    echo "local-ttl=60"
    echo "pid-file=$dir/dnsmasq.pidfile"
    cat "$1"
  } > "$dir/dnsmasq.conf"
  dnsmasq -k -C "$dir/dnsmasq.conf" > "$dir/dnsmasq.log" 2>&1 &
  fl_track $!
  fl_wait 10 dig @127.0.0.1 -p "$FL_DNS_PORT" +tries=1 +time=1 +short probe.test A > /dev/null ||
    fl_die "dnsmasq did not answer (see $dir/dnsmasq.log)"
}

# fl_start_sink NAME ADDR [smtp-sink options...] - Postfix's smtp-sink on
# ADDR:$FL_SMTP_PORT keeping every message in $FL_WORK/NAME/ (one file each).
fl_start_sink() {
  local name=$1 addr=$2; shift 2
  local dir=$FL_WORK/$name user=()
  mkdir -p "$dir/mail"
  if [ "$(id -u)" -eq 0 ]; then # smtp-sink runs as nobody: let it reach its folder
    user=(-u nobody)
    chmod 711 "$FL_WORK" "$dir"
    chmod 1777 "$dir/mail"
  fi
  smtp-sink "${user[@]}" -d "$dir/mail/%H%M%S." "$@" "$addr:$FL_SMTP_PORT" 256 \
    > "$dir/sink.log" 2>&1 &
  fl_track $!
  fl_wait 10 fl_listening "$addr" "$FL_SMTP_PORT" || fl_die "smtp-sink $name did not start"
}

# fl_start_proxy UPSTREAM_ADDR ADDR=MODE... - fault_proxy.py on each ADDR:$FL_SMTP_PORT
fl_start_proxy() {
  local upstream=$1 args=() entry; shift
  for entry in "$@"; do args+=(--listen "${entry%%=*}:$FL_SMTP_PORT=${entry#*=}"); done
  rm -f "$FL_WORK/proxy.pid"
  python3 "$FL_HERE/fault_proxy.py" --upstream "$upstream:$FL_SMTP_PORT" \
    --pidfile "$FL_WORK/proxy.pid" --log "$FL_WORK/proxy.log" "${args[@]}" \
    > "$FL_WORK/proxy.out" 2>&1 &
  fl_track $!
  fl_wait 10 test -s "$FL_WORK/proxy.pid" || fl_die "fault_proxy did not start (see proxy.out)"
}

# fl_ini BASE SECTION KEY VALUE - set KEY in [SECTION] of BASE/TOLVANE.INI
fl_ini() {
  local file=$1/TOLVANE.INI
  awk -v section="$2" -v key="$3" -v value="$4" '
    BEGIN { want = "[" tolower(section) "]" }
    function put() { if (!done) { print key ": " value; done = 1 } }
    /^\[/ { if (inside) put(); inside = (tolower($0) == want) }
    inside && tolower($0) ~ "^" tolower(key) "[ \t]*:" { put(); next }
    { print }
    END { if (inside) put(); else if (!done) { print "[" section "]"; put() } }
  ' "$file" > "$file.new" && mv "$file.new" "$file"
}

# fl_make_base BASE - `tolvane init` and the settings every campaign uses: quick
# polls and retries, this work folder's name server and SMTP port.
fl_make_base() {
  local base=$1
  "$FL_BIN/tolvane" init --base "$base" --myname client.test > /dev/null ||
    fl_die "tolvane init failed"
  fl_ini "$base" TolvaneE POLL 1
  fl_ini "$base" TolvaneE TIMEOUT "${FL_TIMEOUT:-10}"
  fl_ini "$base" TolvaneE SERVER_PORT "$FL_SMTP_PORT"
  fl_ini "$base" TolvaneE NAMESERVERS "127.0.0.1:$FL_DNS_PORT"
  fl_ini "$base" TolvaneE DNS_TIMEOUT 2
  fl_ini "$base" TolvaneE DNS_RETRIES 2
  fl_ini "$base" TolvaneE MAXTHREADS "${FL_MAXTHREADS:-8}"
  fl_ini "$base" Host RETRY_SCHEDULE "${FL_RETRY:-1s}"
  fl_ini "$base" Host SHUTDOWN_WAIT 10s
  # the campaign's servers are loopback exchangers, which the module refuses
  # unless the access list names them
  printf '127.0.0.*,0,campaign servers on loopback\r\n' >> "$base/TOLVANEE.ACL"
}

# fl_start_host BASE LOG - `tolvane run` in the background; its PID in
# FL_HOST_PID (ended by fl_cleanup while it runs)
fl_start_host() {
  "$FL_BIN/tolvane" run --base "$1" >> "$2" 2>&1 &
  FL_HOST_PID=$!
}

# fl_message ID RCPT - a small message whose subject carries ID
fl_message() {
  printf 'From: <sender@client.test>\nTo: <%s>\nSubject: campaign-%s\n\nmessage %s\n' \
    "$2" "$1" "$1"
}

# fl_proc_sample PID - "rss_kb fds threads" of a running process
fl_proc_sample() {
  local rss fds threads
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null)
  # the module's general log (logs/tolvanee.log) stays open once its first line
  # is written: it is not counted, so a sample before that line and one after
  # it agree
  fds=$(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 -not -lname '*/logs/tolvanee.log' \
    2>/dev/null | wc -l)
  threads=$(find "/proc/$1/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  echo "${rss:-0} $fds $threads"
}

# fl_queue_jobs BASE - how many jobs the queue holds (from `tolvane queue --json`)
fl_queue_jobs() {
  "$FL_BIN/tolvane" queue --base "$1" --json 2>/dev/null |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)))' 2>/dev/null
}

# fl_arrivals DIR... - "ID COUNT" for every campaign message the sinks kept
fl_arrivals() {
  local d
  for d in "$@"; do
    [ -d "$d" ] && find "$d" -type f -print0 | xargs -0 -r grep -h -m1 '^Subject: campaign-'
  done | sed 's/^Subject: campaign-//' | tr -d '\r' | sort | uniq -c | awk '{print $2, $1}'
}

#!/bin/bash
# net_faults.sh - the network fault campaign: fault_proxy.py stands between the
# running host and a receiving server (smtp-sink) and breaks each case's
# connections in one way: stalls after the greeting, in the middle of the data
# and after the end marker, a reset at every step of the dialogue, a server that
# sends one byte a second, and garbage instead of replies. Each case is a domain
# of its own whose one exchanger is the proxy's address for that fault; all run
# at once, one message each (1 MiB for the mid-data cases).
#
#   faults/net_faults.sh [--bin DIR] [--work DIR] [--timeout SECONDS] [--rounds N] [--all]
#
#   --timeout S   the module's TIMEOUT (default 5)
#   --rounds N    run the whole set N times on one host (default 1)
#   --all         also run the cases marked open: faults known and not mended yet,
#                 which hold a delivery thread (they are named, not run, without it)
# Ports: FL_SMTP_PORT (23025) on 127.0.0.2 and 127.0.0.30-59, FL_DNS_PORT (23053).
#
# Every case must end within its bound (a few TIMEOUTs) in the outcome the
# module gives for it: delivered (the job left the queue and the server has the
# message), or pending (kept for a later try, attempts raised, a note given).
# Afterwards the host must be back to its idle number of threads and open
# descriptors. One line per case, then "net_faults: N passed, M failed".
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
work=""
timeout_s=5
rounds=1
all=0
FL_BIN=""
while [ $# -gt 0 ]; do
  case $1 in
    --bin) FL_BIN=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --all) all=1; shift ;;
    *) echo "usage: $0 [--bin DIR] [--work DIR] [--timeout SECONDS] [--rounds N] [--all]" >&2
       exit 2 ;;
  esac
done
if [ -z "$FL_BIN" ]; then
  FL_BIN=$root/build/release/bin
  [ -x "$FL_BIN/tolvane" ] || FL_BIN=$root/build/asan/bin
fi
# shellcheck source=faults/lib.sh
. "$here/lib.sh"
fl_setup net_faults "$work"
base=$FL_WORK/base

# The cases: proxy mode, outcome, bound in TIMEOUTs (counted from the moment
# the first case of the round settled, plus 3 s for the rest of the job). A reset or garbage answer ends the connection at once; a stall
# costs one TIMEOUT for the reply that never comes and one for QUIT's. The
# greeting is not judged (any greeting is answered), and after the data any
# reply outside the 4 and 5 classes counts as acceptance: garbage there is
# taken as delivered, as the server indeed has the message. A reply whose
# continuation lines never end (each within TIMEOUT) is bounded by the module:
# the whole reply within TIMEOUT and 500 lines. "open" after a case marks a
# fault known and not mended yet; none is at present.
cases=(
  "pass delivered 1"
  "reset@connect pending 1"
  "reset@greeting pending 1"
  "reset@ehlo pending 1"
  "reset@mail pending 1"
  "reset@rcpt pending 1"
  "reset@data pending 1"
  "reset@middata pending 1"
  "reset@dot pending 1"
  "reset@quit delivered 1"
  "stall@connect pending 2"
  "stall@greeting pending 2"
  "stall@mail pending 2"
  "stall@middata pending 2"
  "stall@dot pending 2"
  "garbage@greeting delivered 1"
  "garbage@rcpt pending 1"
  "garbage@dot delivered 1"
  "slow@connect pending 3"
  "slow@rcpt pending 3"
  "drip@greeting pending 3"
  "drip@ehlo pending 3"
)
open_cases=()
if [ "$all" -eq 0 ]; then
  for i in "${!cases[@]}"; do
    case ${cases[$i]} in *" open") open_cases+=("${cases[$i]%% *}"); unset "cases[$i]" ;; esac
  done
  cases=("${cases[@]}")
fi

: > "$FL_WORK/zone"
proxy_args=()
for i in "${!cases[@]}"; do
  addr=127.0.0.$((30 + i))
  echo "mx-host=f$i.test,mx.f$i.test,10" >> "$FL_WORK/zone"
  echo "host-record=mx.f$i.test,$addr" >> "$FL_WORK/zone"
  proxy_args+=("$addr=${cases[$i]%% *}")
done
fl_start_dns "$FL_WORK/zone"
fl_start_sink sink 127.0.0.2
fl_start_proxy 127.0.0.2 "${proxy_args[@]}"
FL_TIMEOUT=$timeout_s FL_MAXTHREADS=$((${#cases[@]} + 2)) FL_RETRY=1h fl_make_base "$base"
fl_start_host "$base" "$FL_WORK/host.log"
fl_wait 20 test -S "$base/tolvane.sock" || fl_die "the host did not start (see host.log)"
sleep 2
read -r idle_rss idle_fds idle_threads <<< "$(fl_proc_sample "$FL_HOST_PID")"
fl_say "idle host: $idle_threads threads, $idle_fds descriptors, $((idle_rss / 1024)) MB"

big=$(head -c 1048576 /dev/zero | tr '\0' 'x' | fold -w 76)
passed=0
failed=0
for round in $(seq "$rounds"); do
  start=$(date +%s.%N)
  for i in "${!cases[@]}"; do
    id=$round-$i
    case ${cases[$i]} in
      *middata*) { fl_message "$id" "r$i@f$i.test"; echo "$big"; } ;;
      *) fl_message "$id" "r$i@f$i.test" ;;
    esac | "$FL_BIN/tolvane" submit --base "$base" -f sender@client.test "r$round.$i@f$i.test" \
      >> "$FL_WORK/submit.log" 2>&1 || fl_die "submit failed (see submit.log)"
  done
  # Watch the queue until every case settled or its bound passed.
  report=$(python3 - "$FL_BIN/tolvane" "$base" "$FL_WORK/sink/mail" "$start" "$timeout_s" \
    "$round" "${cases[@]}" <<'EOF'
import json, os, subprocess, sys, time
tolvane, base, mail, start, timeout_s, rnd = sys.argv[1:7]
start, timeout_s = float(start), int(timeout_s)
cases = [c.split()[:3] for c in sys.argv[7:]]
settled = {}
def arrived(i):
    tag = f"Subject: campaign-{rnd}-{i}\n"
    for name in os.listdir(mail):
        try:
            with open(os.path.join(mail, name), errors="replace") as f:
                if tag in f.read(4096):
                    return True
        except OSError:
            pass
    return False
limit = max(int(c[2]) for c in cases) * timeout_s + 60
while len(settled) < len(cases) and time.time() - start < limit:
    out = subprocess.run([tolvane, "queue", "--base", base, "--json"], capture_output=True,
                         text=True).stdout
    jobs = {r["address"]: r for j in json.loads(out or "[]") for r in j["recipients"]}
    now = time.time() - start
    for i, (mode, want, bound) in enumerate(cases):
        if i in settled:
            continue
        r = jobs.get(f"r{rnd}.{i}@f{i}.test")
        if r is None:
            settled[i] = ("delivered" if arrived(i) else "gone", now, "")
        elif r["state"] != "pending" or r["attempts"] > 0:
            settled[i] = (r["state"], now, r["last_diagnostic"])
    time.sleep(0.25)
# Bounds count from the moment the first case settled: how long the host
# took to start on this round's jobs at all (seconds on a loaded machine).
first = min([at for _, at, _ in settled.values()] or [0.0])
for i, (mode, want, bound) in enumerate(cases):
    got, at, note = settled.get(i, ("unsettled", time.time() - start, ""))
    limit_s = first + int(bound) * timeout_s + 3
    ok = got == want and at <= limit_s
    print(f"{'ok' if ok else 'FAIL'} {mode:17} {got:10} {at:5.1f} s "
          f"(want {want} within {limit_s:.1f} s) {note[:90]}")
EOF
  )
  echo "$report"
  passed=$((passed + $(grep -c '^ok' <<< "$report")))
  failed=$((failed + $(grep -c '^FAIL' <<< "$report")))
done

# No thread or descriptor left behind once the stalled connections are closed.
back() {
  read -r _ fds threads <<< "$(fl_proc_sample "$FL_HOST_PID")"
  [ "$threads" -le "$idle_threads" ] && [ "$fds" -le "$idle_fds" ]
}
if fl_wait $((3 * timeout_s + 10)) back; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAIL host not back to idle: $(fl_proc_sample "$FL_HOST_PID") (rss fds threads)"
fi
read -r rss fds threads <<< "$(fl_proc_sample "$FL_HOST_PID")"
fl_say "host afterwards: $threads threads, $fds descriptors, $((rss / 1024)) MB"
fl_stop_pid "$FL_HOST_PID" 30
wait "$FL_HOST_PID"
status=$?
FL_HOST_PID=""
if [ "$status" -ne 0 ] || grep -q 'Sanitizer\|runtime error' "$FL_WORK/host.log"; then
  failed=$((failed + 1))
  echo "FAIL host exit status $status or a sanitizer report (see host.log)"
fi
[ ${#open_cases[@]} -gt 0 ] && fl_say "open faults, not run (--all runs them): ${open_cases[*]}"
echo "net_faults: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && FL_FAILED=0
[ "$failed" -eq 0 ]

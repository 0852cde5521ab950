#!/bin/bash
# crash.sh - the crash campaign: `tolvane run` is killed with SIGKILL at N random
# moments while messages are submitted without pause and delivered to two
# receiving servers (smtp-sink, the equal-preference exchangers of crash.test);
# some submissions are killed too. After the last kill the host runs until the
# queue is empty, and every message whose `submit` exited 0 must have arrived at
# least once; arrivals beyond the first are counted as duplicates.
#
#   faults/crash.sh [--kills N] [--bin DIR] [--work DIR] [--max-wait SECONDS]
#
#   --kills N        how many times `run` is killed (default 20; the long form 1000)
#   --bin DIR        the built binaries (default build/release/bin, else build/asan/bin)
#   --work DIR       keep everything there (default a new folder under /tmp, removed
#                    when the campaign passed)
#   --max-wait S     longest moment before a kill (default 2.0 s)
# Ports: FL_SMTP_PORT (23025) on 127.0.0.2 and .3, FL_DNS_PORT (23053); run it in
# a private network namespace when others may use them.
#
# Prints one line per 100 kills and at the end
#   crash: K kills, S submissions (A accepted, X killed, F failed), L lost, D duplicates
# Then `tolvane queue recover` runs on what is left. Exit status 0 only when
# nothing accepted was lost, the queue emptied, no partial data of a killed
# submission and no data of a message that arrived was left, and recover
# queued none of the messages that had arrived.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
kills=20
max_wait=2.0
work=""
FL_BIN=""
while [ $# -gt 0 ]; do
  case $1 in
    --kills) kills=$2; shift 2 ;;
    --bin) FL_BIN=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --max-wait) max_wait=$2; shift 2 ;;
    *) echo "usage: $0 [--kills N] [--bin DIR] [--work DIR] [--max-wait SECONDS]" >&2; exit 2 ;;
  esac
done
case $kills in '' | *[!0-9]*) echo "crash.sh: --kills takes a number" >&2; exit 2 ;; esac
if [ -z "$FL_BIN" ]; then
  FL_BIN=$root/build/release/bin
  [ -x "$FL_BIN/tolvane" ] || FL_BIN=$root/build/asan/bin
fi
# shellcheck source=faults/lib.sh
. "$here/lib.sh"
fl_setup crash "$work"
base=$FL_WORK/base

cat > "$FL_WORK/zone" <<'EOF'
mx-host=crash.test,mx1.crash.test,10
mx-host=crash.test,mx2.crash.test,10
host-record=mx1.crash.test,127.0.0.2
host-record=mx2.crash.test,127.0.0.3
EOF
fl_start_dns "$FL_WORK/zone"
fl_start_sink sink1 127.0.0.2
fl_start_sink sink2 127.0.0.3
fl_make_base "$base"

# submitter - submit messages until the stop file appears (at most one hour);
# every fifth submission is killed at a random moment of its work. Writes
# accepted (IDs whose submit exited 0) and refused (ID and exit status).
submitter() {
  local id=0 status limit=$((SECONDS + 3600))
  while [ ! -e "$FL_WORK/stop" ] && [ "$SECONDS" -lt "$limit" ]; do
    id=$((id + 1))
    fl_message "$id" "r$id@crash.test" |
      "$FL_BIN/tolvane" submit --base "$base" -f sender@client.test "r$id@crash.test" \
        >> "$FL_WORK/submit.log" 2>&1 &
    if [ $((id % 5)) -eq 0 ]; then
      sleep "0.0$((RANDOM % 90 + 10))"
      kill -9 $! 2>/dev/null
    fi
    wait $! 2>/dev/null
    status=$?
    if [ "$status" -eq 0 ]; then echo "$id" >> "$FL_WORK/accepted"; else
      echo "$id $status" >> "$FL_WORK/refused"; fi
    sleep 0.03
  done
}
: > "$FL_WORK/accepted"
: > "$FL_WORK/refused"
submitter &
submitter_pid=$!
fl_track "$submitter_pid"

for k in $(seq "$kills"); do
  fl_start_host "$base" "$FL_WORK/host.log"
  sleep "$(awk -v m="$max_wait" -v r="$RANDOM" 'BEGIN { printf "%.3f", 0.05 + (m - 0.05) * r / 32767 }')"
  kill -9 "$FL_HOST_PID" 2>/dev/null
  wait "$FL_HOST_PID" 2>/dev/null
  FL_HOST_PID=""
  [ $((k % 100)) -eq 0 ] && fl_say "$k kills, $(wc -l < "$FL_WORK/accepted") accepted so far"
done

touch "$FL_WORK/stop"
wait "$submitter_pid"

# The last run delivers what is left.
fl_start_host "$base" "$FL_WORK/host.log"
drain=$((120 + $(wc -l < "$FL_WORK/accepted") / 20))
empty() { [ "$(fl_queue_jobs "$base")" = 0 ]; }
drained=1
fl_wait "$drain" empty || drained=0
left=$(fl_queue_jobs "$base")
fl_stop_pid "$FL_HOST_PID" 30
wait "$FL_HOST_PID" 2>/dev/null
FL_HOST_PID=""

fl_arrivals "$FL_WORK/sink1/mail" "$FL_WORK/sink2/mail" > "$FL_WORK/arrivals"
accepted=$(wc -l < "$FL_WORK/accepted")
refused=$(wc -l < "$FL_WORK/refused")
killed=$(awk '$2 == 137' "$FL_WORK/refused" | wc -l)
failed=$((refused - killed))
lost=$(awk 'NR == FNR { got[$1] = $2; next } !($1 in got) { print $1 }' \
  "$FL_WORK/arrivals" "$FL_WORK/accepted" | tee "$FL_WORK/lost" | wc -l)
duplicates=$(awk '$2 > 1 { d += $2 - 1 } END { print d + 0 }' "$FL_WORK/arrivals")
killed_arrived=$(awk 'NR == FNR { got[$1] = 1; next } ($1 in got) { n++ } END { print n + 0 }' \
  "$FL_WORK/arrivals" "$FL_WORK/refused")
leftover_data=$(find "$base/queue/data" -type f -name '*.msg' | wc -l)
# Data of a message that arrived is a finished job's: none may be left, and
# `queue recover` must queue none of it again (only killed submissions' data).
finished_ids() {
  find "$base/queue/data" "$base/queue/lost+found" -type f -name '*.msg' -print0 2>/dev/null |
    xargs -0 -r grep -h -m1 '^Subject: campaign-' | sed 's/^Subject: campaign-//' | tr -d '\r' |
    awk 'NR == FNR { got[$1] = 1; next } ($1 in got)' "$FL_WORK/arrivals" -
}
leftover_finished=$(finished_ids | wc -l)
"$FL_BIN/tolvane" queue recover --base "$base" > "$FL_WORK/recover.log" 2>&1
"$FL_BIN/tolvane" queue --base "$base" --json 2>/dev/null |
  python3 -c 'import json, sys
for j in json.load(sys.stdin):
    for r in j.get("recipients", []):
        a = r.get("address", "")
        if a.startswith("r") and a.endswith("@crash.test"):
            print(a[1:-len("@crash.test")])' > "$FL_WORK/recovered"
recovered=$(wc -l < "$FL_WORK/recovered")
recovered_finished=$(awk 'NR == FNR { got[$1] = 1; next } ($1 in got)' "$FL_WORK/arrivals" \
  "$FL_WORK/recovered" | wc -l)
leftover_partial=$(find "$base/queue/incoming" -type f 2>/dev/null | wc -l)
leftover_tmp=$(find "$base/tmp" -type f | wc -l)
reports=$(grep -c 'sanitizer\|runtime error' "$FL_WORK/host.log" "$FL_WORK/submit.log" |
  awk -F: '{ n += $2 } END { print n + 0 }')

fl_say "killed submissions that arrived anyway: $killed_arrived of $killed"
[ "$failed" -gt 0 ] && fl_say "submissions that failed without being killed: $failed (see submit.log)"
fl_say "left behind: $left jobs, $leftover_data whole data files no job names (killed" \
  "submissions; set aside after an hour), $leftover_partial partial ones," \
  "$leftover_tmp temporary files; $leftover_finished data files of messages that arrived"
fl_say "queue recover queued $recovered message(s) again, $recovered_finished of them had arrived"
[ "$leftover_finished" -gt 0 ] && fl_say "data of finished jobs was left behind"
[ "$recovered_finished" -gt 0 ] && fl_say "queue recover queued messages that had arrived"
[ "$leftover_partial" -gt 0 ] && fl_say "partial data of killed submissions was not removed"
[ "$lost" -gt 0 ] && fl_say "lost IDs: $(head -c 300 "$FL_WORK/lost" | tr '\n' ' ')"
[ "$drained" -eq 0 ] && fl_say "the queue did not empty within ${drain}s"
[ "$reports" -gt 0 ] && fl_say "sanitizer reports in the logs: $reports"
echo "crash: $kills kills, $((accepted + refused)) submissions ($accepted accepted," \
  "$killed killed, $failed failed), $lost lost, $duplicates duplicates"
if [ "$lost" -eq 0 ] && [ "$drained" -eq 1 ] && [ "$reports" -eq 0 ] && [ "$accepted" -gt 0 ] &&
   [ "$leftover_partial" -eq 0 ] && [ "$leftover_finished" -eq 0 ] &&
   [ "$recovered_finished" -eq 0 ]; then
  FL_FAILED=0
  exit 0
fi
exit 1

#!/bin/bash
# soak.sh - the soak: one host under mixed load for a long time, submissions
# throughout, to good, slow, refusing, dead and hostile receiving servers, with
# the host's memory (RSS), open descriptors and threads sampled all along. At
# the end the host is paused; once its deliveries have ended the three must be
# back at the level the idle host had before the load.
#
#   faults/soak.sh [--duration SECONDS] [--rate N] [--bin DIR] [--work DIR]
#                  [--rss-slack MB]
#
#   --duration S    how long messages are submitted (default 3600)
#   --rate N        submissions per second (default 5)
#   --rss-slack MB  how far above the idle RSS the end may stay (default 24)
# Ports: FL_SMTP_PORT (23025) on 127.0.0.2-9, FL_DNS_PORT (23053).
#
# The servers, one domain each: good.test (two smtp-sinks), slow.test (2 s
# before every reply to DATA), tempfail.test (4xx to RCPT), reject.test (5xx to
# RCPT: reports go back to the sender at client.test, a good server), dead.test
# (nothing listens) and hostile.test (the fault proxy: stall, reset, garbage and
# one byte a second, one exchanger each). Retries every 20 s, a queue lifetime
# of 5 minutes, so refused messages end in reports and the queue stays bounded.
# Samples go to samples.csv (seconds, rss_kb, fds, threads, jobs); the last
# line is "soak: RSS a -> b MB, descriptors c -> d, threads e -> f, N submitted".
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
duration=3600
rate=5
rss_slack=24
work=""
FL_BIN=""
while [ $# -gt 0 ]; do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --rss-slack) rss_slack=$2; shift 2 ;;
    --bin) FL_BIN=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: $0 [--duration S] [--rate N] [--bin DIR] [--work DIR] [--rss-slack MB]" >&2
       exit 2 ;;
  esac
done
for n in "$duration" "$rate" "$rss_slack"; do
  case $n in '' | *[!0-9]*) echo "soak.sh: --duration, --rate and --rss-slack take numbers" >&2
    exit 2 ;; esac
done
if [ -z "$FL_BIN" ]; then
  FL_BIN=$root/build/release/bin
  [ -x "$FL_BIN/tolvane" ] || FL_BIN=$root/build/asan/bin
fi
# A sanitizer build keeps freed memory aside; keep that small so RSS means something.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:quarantine_size_mb=8:thread_local_quarantine_size_kb=64"
# shellcheck source=faults/lib.sh
. "$here/lib.sh"
fl_setup soak "$work"
base=$FL_WORK/base

cat > "$FL_WORK/zone" <<'EOF'
mx-host=good.test,mx1.good.test,10
mx-host=good.test,mx2.good.test,10
host-record=mx1.good.test,127.0.0.2
host-record=mx2.good.test,127.0.0.3
mx-host=client.test,mx1.good.test,10
mx-host=slow.test,mx.slow.test,10
host-record=mx.slow.test,127.0.0.4
mx-host=tempfail.test,mx.tempfail.test,10
host-record=mx.tempfail.test,127.0.0.5
mx-host=reject.test,mx.reject.test,10
host-record=mx.reject.test,127.0.0.6
mx-host=dead.test,mx.dead.test,10
host-record=mx.dead.test,127.0.0.10
mx-host=hostile.test,mx1.hostile.test,10
mx-host=hostile.test,mx2.hostile.test,10
mx-host=hostile.test,mx3.hostile.test,10
mx-host=hostile.test,mx4.hostile.test,10
host-record=mx1.hostile.test,127.0.0.7
host-record=mx2.hostile.test,127.0.0.8
host-record=mx3.hostile.test,127.0.0.9
host-record=mx4.hostile.test,127.0.0.11
EOF
fl_start_dns "$FL_WORK/zone"
fl_start_sink good1 127.0.0.2
fl_start_sink good2 127.0.0.3
fl_start_sink slow 127.0.0.4 -w 2
fl_start_sink tempfail 127.0.0.5 -r RCPT
fl_start_sink reject 127.0.0.6 -f RCPT
fl_start_proxy 127.0.0.2 127.0.0.7=stall@mail 127.0.0.8=reset@data 127.0.0.9=garbage@rcpt \
  127.0.0.11=slow@rcpt
FL_TIMEOUT=5 FL_MAXTHREADS=16 FL_RETRY=20s fl_make_base "$base"
fl_ini "$base" Host QUEUE_LIFETIME 5m
fl_start_host "$base" "$FL_WORK/host.log"
fl_wait 30 test -S "$base/tolvane.sock" || fl_die "the host did not start (see host.log)"
sleep 3
read -r idle_rss idle_fds idle_threads <<< "$(fl_proc_sample "$FL_HOST_PID")"
fl_say "idle host: $((idle_rss / 1024)) MB, $idle_fds descriptors, $idle_threads threads"

# sampler - one line every 5 s (the queue's size every 30 s) until the stop file
sampler() {
  local t0=$SECONDS jobs=""
  echo "seconds,rss_kb,fds,threads,jobs" > "$FL_WORK/samples.csv"
  while [ ! -e "$FL_WORK/stop-sampling" ] && fl_running "$FL_HOST_PID"; do
    [ $(((SECONDS - t0) % 30)) -lt 5 ] && jobs=$(fl_queue_jobs "$base")
    read -r rss fds threads <<< "$(fl_proc_sample "$FL_HOST_PID")"
    echo "$((SECONDS - t0)),$rss,$fds,$threads,$jobs" >> "$FL_WORK/samples.csv"
    jobs=""
    sleep 5
  done
}
sampler &
sampler_pid=$!
fl_track "$sampler_pid"

domains=(good.test good.test good.test good.test slow.test tempfail.test reject.test dead.test
  hostile.test hostile.test)
submitted=0
refused=0
end=$((SECONDS + duration))
while [ "$SECONDS" -lt "$end" ]; do
  batch=()
  for _ in $(seq "$rate"); do
    submitted=$((submitted + 1))
    domain=${domains[$((RANDOM % ${#domains[@]}))]}
    fl_message "$submitted" "u$submitted@$domain" |
      "$FL_BIN/tolvane" submit --base "$base" -f sender@client.test "u$submitted@$domain" \
        >> "$FL_WORK/submit.log" 2>&1 &
    batch+=($!)
  done
  for pid in "${batch[@]}"; do wait "$pid" || refused=$((refused + 1)); done
  sleep 1
done
fl_say "submitted $submitted messages in ${duration}s ($refused refused)"

# Back to idle: no more jobs handed out, the running deliveries end.
"$FL_BIN/tolvane" pause --base "$FL_WORK/base" > /dev/null || fl_say "pause failed"
idle() {
  read -r _ fds threads <<< "$(fl_proc_sample "$FL_HOST_PID")"
  [ "$threads" -le "$idle_threads" ] && [ "$fds" -le "$idle_fds" ]
}
fl_wait 90 idle
sleep 2
read -r end_rss end_fds end_threads <<< "$(fl_proc_sample "$FL_HOST_PID")"
touch "$FL_WORK/stop-sampling"
wait "$sampler_pid"
peak_rss=$(awk -F, 'NR > 1 && $2 > m { m = $2 } END { print m + 0 }' "$FL_WORK/samples.csv")
peak_threads=$(awk -F, 'NR > 1 && $4 > m { m = $4 } END { print m + 0 }' "$FL_WORK/samples.csv")
peak_fds=$(awk -F, 'NR > 1 && $3 > m { m = $3 } END { print m + 0 }' "$FL_WORK/samples.csv")
fl_say "peaks: $((peak_rss / 1024)) MB, $peak_fds descriptors, $peak_threads threads"
fl_stop_pid "$FL_HOST_PID" 30
wait "$FL_HOST_PID"
status=$?
FL_HOST_PID=""

failed=0
[ "$end_threads" -le "$idle_threads" ] || { fl_say "threads did not come back"; failed=1; }
[ "$end_fds" -le "$idle_fds" ] || { fl_say "descriptors did not come back"; failed=1; }
[ "$end_rss" -le $((idle_rss + rss_slack * 1024)) ] ||
  { fl_say "RSS stayed more than ${rss_slack} MB above idle"; failed=1; }
[ "$status" -eq 0 ] || { fl_say "the host exited with status $status"; failed=1; }
if grep -q 'Sanitizer\|runtime error' "$FL_WORK/host.log"; then
  fl_say "sanitizer report in host.log"; failed=1
fi
arrived=$(find "$FL_WORK"/good1/mail "$FL_WORK"/good2/mail "$FL_WORK"/slow/mail -type f | wc -l)
fl_say "messages at the good and slow servers (reports included): $arrived"
echo "soak: RSS $((idle_rss / 1024)) -> $((end_rss / 1024)) MB, descriptors $idle_fds ->" \
  "$end_fds, threads $idle_threads -> $end_threads, $submitted submitted"
[ "$failed" -eq 0 ] && FL_FAILED=0
[ "$failed" -eq 0 ]

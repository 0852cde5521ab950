#!/bin/bash
# dns_peers.sh - start and stop the DNS servers of the DNS library's tests on
# loopback: knotd (fwd.test, and SERVFAIL for servfail.test) and dnsmasq (the
# test zone, see dnsmasq.conf.in), each tracked by the PID in DIR.
#   dns_peers.sh start DIR PORT KNOT_PORT DEAD_PORT
#   dns_peers.sh stop DIR
# knotd also serves large.test, made here: 300 exchangers with an address each,
# an answer of 600 records (about 14 KB) that only TCP carries whole; the three
# of preference 10 come last, 297 of preference 20 before them.
# start exits 0 only when both servers answer; stop ends only the processes it
# started (by their PIDs in DIR) and waits for them, both bounded in time.
set -u
here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:-}; dir=${2:-}
[ -n "$dir" ] || { echo "usage: $0 start DIR PORT KNOT_PORT DEAD_PORT | stop DIR" >&2; exit 2; }

# alive PIDFILE - the process runs (a zombie waiting to be reaped does not count)
alive() {
  [ -s "$1" ] || return 1
  local pid state
  pid=$(cat "$1")
  kill -0 "$pid" 2>/dev/null || return 1
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}

# answers PORT NAME - 0 once the server on PORT gives any reply to NAME (at most 5 s)
answers() {
  for _ in $(seq 50); do
    dig @127.0.0.1 -p "$1" +tries=1 +time=1 "$2" MX 2>/dev/null | grep -q "status:" && return 0
    sleep 0.1
  done
  return 1
}

# stop_one NAME - end the process of DIR/NAME.pid and wait for it (at most 5 s)
stop_one() {
  local f=$dir/$1.pid
  if alive "$f"; then
    kill "$(cat "$f")" 2>/dev/null
    for _ in $(seq 50); do alive "$f" || break; sleep 0.1; done
    alive "$f" && kill -9 "$(cat "$f")" 2>/dev/null
  fi
  rm -f "$f"
}

case $cmd in
start)
  port=${3:?port}; knot_port=${4:?knot port}; dead_port=${5:?dead port}
  mkdir -p "$dir/knot/run" "$dir/knot/db" "$dir/zones"
  cp "$here/fwd.test.zone" "$dir/zones/"
  {
    printf '$ORIGIN large.test.\n$TTL 60\n'
    printf '@ SOA ns.fwd.test. hostmaster.fwd.test. 1 3600 600 86400 60\n@ NS ns.fwd.test.\n'
    for i in $(seq 300); do
      printf '@ MX %d mx%03d\nmx%03d A 127.1.%d.%d\n' $((i > 297 ? 10 : 20)) "$i" "$i" \
        $((i / 256)) $((i % 256))
    done
  } > "$dir/zones/large.test.zone"
  fill() {
    sed -e "s|@DIR@|$dir|g" -e "s|@ZONES@|$dir/zones|g" -e "s|@PORT@|$port|g" \
        -e "s|@KNOT_PORT@|$knot_port|g" -e "s|@DEAD_PORT@|$dead_port|g" "$1"
  }
  fill "$here/knot.conf.in" > "$dir/knot.conf"
  fill "$here/dnsmasq.conf.in" > "$dir/dnsmasq.conf"
  knotd -c "$dir/knot.conf" > "$dir/knot.log" 2>&1 & echo $! > "$dir/knot.pid"
  dnsmasq -k -C "$dir/dnsmasq.conf" > "$dir/dnsmasq.log" 2>&1 & echo $! > "$dir/dnsmasq.pid"
  if ! answers "$knot_port" fwd.test || ! answers "$port" example.test ||
     ! alive "$dir/knot.pid" || ! alive "$dir/dnsmasq.pid"; then
    echo "dns_peers: servers did not come up; logs in $dir" >&2
    tail -n 5 "$dir/knot.log" "$dir/dnsmasq.log" >&2
    stop_one dnsmasq; stop_one knot
    exit 1
  fi ;;
stop)
  stop_one dnsmasq; stop_one knot ;;
*)
  echo "usage: $0 start DIR PORT KNOT_PORT DEAD_PORT | stop DIR" >&2; exit 2 ;;
esac

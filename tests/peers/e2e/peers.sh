#!/bin/bash
# peers.sh - start and stop the third-party servers of the end-to-end tests on
# loopback, each tracked by the PID in DIR/NAME.pid:
#   peers.sh tls DIR                               a self-signed certificate in DIR/tls
#   peers.sh start dns DIR PORT                    dnsmasq with dnsmasq.conf.in on 127.0.0.1:PORT
#   peers.sh start postfix DIR NAME ADDR PLAIN_ADDR PORT
#                                                  Postfix smtpd, STARTTLS on ADDR, none on PLAIN_ADDR
#   peers.sh start aiosmtpd DIR NAME ADDR PORT [tls|relaytls|-] [OPTIONS...]
#                                                  OPTIONS go to aiosmtpd_peer.py (--auth,
#                                                  --tls-on-connect, --require-starttls)
#   peers.sh relaytls DIR                          a test CA and a certificate it signs for the
#                                                  relays' names, in DIR/relaytls
#   peers.sh start node DIR NAME ADDR PORT [tls]   npm smtp-server (tests/peers/node)
#   peers.sh start broken DIR NAME ADDR PORT       breaks every STARTTLS handshake
#   peers.sh rules DIR NAME                        make the server take DIR/NAME/rules.json
#   peers.sh stop DIR NAME                         end the process of DIR/NAME.pid
# A server NAME keeps its files in DIR/NAME: rules.json (scripted replies, see
# aiosmtpd_peer.py), capture/ (messages.jsonl, the messages, connections.log)
# and its log. start exits 0 only when the server answers; every wait is
# bounded, and stop ends only the process it started, by its PID.
set -u
here=$(cd "$(dirname "$0")" && pwd)
node_dir=$(cd "$here/../node" && pwd)

die() { echo "peers.sh: $*" >&2; exit 1; }
# running PID - the process exists and is not a zombie waiting to be reaped
running() {
  kill -0 "$1" 2>/dev/null || return 1
  [ "$(sed -E 's/^[0-9]+ \(.*\) (.).*/\1/' "/proc/$1/stat" 2>/dev/null)" != Z ]
}
alive() { [ -s "$1" ] && running "$(tr -dc '0-9' < "$1")"; }

# listening ADDR PORT - 0 once something accepts connections there (at most 15 s)
listening() {
  for _ in $(seq 150); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# ours PID - the process works in DIR: its command line or its folder names it
# (so a PID file left over from an earlier run never ends someone else's process)
ours() {
  tr '\0' ' ' < "/proc/$1/cmdline" 2>/dev/null | grep -qF "$dir/" && return 0
  case $(readlink "/proc/$1/cwd" 2>/dev/null) in "$dir"/*) return 0 ;; esac
  return 1
}

# stop_pid FILE - SIGTERM to the PID in FILE, wait (at most 10 s), then SIGKILL
stop_pid() {
  local f=$1 pid
  [ -s "$f" ] || return 0
  pid=$(tr -dc '0-9' < "$f")
  if [ -n "$pid" ] && running "$pid" && ours "$pid"; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 200); do running "$pid" || break; sleep 0.05; done
    running "$pid" && kill -9 "$pid" 2>/dev/null
  fi
  rm -f "$f"
}

# started NAME ADDR PORT - the server of DIR/NAME.pid is up and listening
started() {
  if ! listening "$2" "$3" || ! alive "$dir/$1.pid"; then
    echo "peers.sh: $1 did not come up on $2:$3; its log:" >&2
    tail -n 20 "$dir/$1/server.log" >&2 2>/dev/null
    stop_pid "$dir/$1.pid"
    exit 1
  fi
}

make_tls() {
  mkdir -p "$dir/tls"
  [ -s "$dir/tls/server.crt" ] && return 0
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=mx.e2e.test" \
    -addext "subjectAltName=DNS:mx.pf.test,DNS:mx.py.test,DNS:mx.js.test,IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4" \
    -keyout "$dir/tls/server.key" -out "$dir/tls/server.crt" >/dev/null 2>&1 ||
    die "openssl could not make the certificate"
  chmod 644 "$dir/tls/server.crt" "$dir/tls/server.key"
}

# make_relay_tls - a test CA (DIR/relaytls/ca.crt) and a certificate it signs
# for the relays of the relay tests (*.relay.test)
make_relay_tls() {
  local t=$dir/relaytls
  mkdir -p "$t"
  [ -s "$t/server.crt" ] && return 0
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tolvane test CA" \
    -keyout "$t/ca.key" -out "$t/ca.crt" >/dev/null 2>&1 &&
  openssl req -newkey rsa:2048 -nodes -subj "/CN=submit.relay.test" \
    -addext "subjectAltName=DNS:submit.relay.test,DNS:smtps.relay.test" \
    -keyout "$t/server.key" -out "$t/server.csr" >/dev/null 2>&1 &&
  openssl x509 -req -in "$t/server.csr" -CA "$t/ca.crt" -CAkey "$t/ca.key" -CAcreateserial \
    -days 2 -copy_extensions copy -out "$t/server.crt" >/dev/null 2>&1 ||
    die "openssl could not make the relays' certificates"
  chmod 644 "$t/server.crt" "$t/server.key" "$t/ca.crt"
}

# fill FILE - a template with the instance's values
fill() {
  sed -e "s|@DIR@|$pdir|g" -e "s|@TLS@|$dir/tls|g" \
      -e "s|@ADDR@|${addr:-}|g" -e "s|@PLAIN_ADDR@|${plain:-}|g" -e "s|@PORT@|$port|g" "$1"
}

start_dns() {
  pdir=$dir/dns; mkdir -p "$pdir"
  fill "$here/dnsmasq.conf.in" > "$pdir/dnsmasq.conf"
  dnsmasq -k -C "$pdir/dnsmasq.conf" > "$pdir/server.log" 2>&1 &
  echo $! > "$dir/dns.pid"
  for _ in $(seq 100); do
    dig @127.0.0.1 -p "$port" +tries=1 +time=1 pf.test MX 2>/dev/null | grep -q "status: NOERROR" && return 0
    alive "$dir/dns.pid" || break
    sleep 0.1
  done
  echo "peers.sh: dnsmasq did not answer on 127.0.0.1:$port" >&2
  tail -n 20 "$pdir/server.log" >&2
  stop_pid "$dir/dns.pid"; exit 1
}

start_postfix() {
  pdir=$dir/$name; mkdir -p "$pdir/etc" "$pdir/queue" "$pdir/data" "$pdir/capture"
  chown postfix:postfix "$pdir/data" && chown nobody:nogroup "$pdir/capture" ||
    die "Postfix needs root (chown of its data and capture folders failed)"
  cp "$here/postfix_capture.py" "$pdir/"
  chmod 755 "$pdir" "$pdir/postfix_capture.py"
  fill "$here/postfix/main.cf.in" > "$pdir/etc/main.cf"
  fill "$here/postfix/master.cf.in" > "$pdir/etc/master.cf"
  [ -f "$pdir/rules.json" ] || echo '{}' > "$pdir/rules.json"
  /usr/bin/python3 "$pdir/postfix_capture.py" rules "$pdir/rules.json" "$pdir/etc"
  postfix -c "$pdir/etc" check > "$pdir/server.log" 2>&1 || { cat "$pdir/server.log" >&2; die "postfix check failed"; }
  rm -f "$pdir/queue/pid/master.pid"
  postfix -c "$pdir/etc" start-fg >> "$pdir/server.log" 2>&1 &
  local launcher=$!
  for _ in $(seq 150); do
    [ -s "$pdir/queue/pid/master.pid" ] && kill -0 "$(tr -dc '0-9' < "$pdir/queue/pid/master.pid")" 2>/dev/null && break
    kill -0 "$launcher" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$pdir/queue/pid/master.pid" ] && tr -dc '0-9' < "$pdir/queue/pid/master.pid" > "$dir/$name.pid"
  cat "$pdir/maillog" >> "$pdir/server.log" 2>/dev/null
  started "$name" "$addr" "$port"
  listening "$plain" "$port" || die "Postfix does not listen on $plain:$port"
}

start_script_peer() {
  local kind=$1 tls=${2:-}
  shift; shift
  pdir=$dir/$name; mkdir -p "$pdir/capture"
  [ -f "$pdir/rules.json" ] || echo '{}' > "$pdir/rules.json"
  local cert=()
  if [ "$tls" = tls ]; then
    [ -s "$dir/tls/server.crt" ] || make_tls
    cert=(--cert "$dir/tls/server.crt" --key "$dir/tls/server.key")
  elif [ "$tls" = relaytls ]; then
    make_relay_tls
    cert=(--cert "$dir/relaytls/server.crt" --key "$dir/relaytls/server.key")
  fi
  cert+=("$@")
  case $kind in
  aiosmtpd)
    /usr/bin/python3 "$here/aiosmtpd_peer.py" --host "$addr" --port "$port" --name "mx.$name.test" \
      --capture "$pdir/capture" --pidfile "$dir/$name.pid" --rules "$pdir/rules.json" "${cert[@]}" \
      > "$pdir/server.log" 2>&1 & ;;
  node)
    [ -d "$node_dir/node_modules/smtp-server" ] ||
      die "smtp-server is not installed: run scripts/setup.sh (npm install in tests/peers/node)"
    node "$node_dir/smtp_peer.js" --host "$addr" --port "$port" --name "mx.$name.test" \
      --capture "$pdir/capture" --pidfile "$dir/$name.pid" --rules "$pdir/rules.json" "${cert[@]}" \
      > "$pdir/server.log" 2>&1 & ;;
  broken)
    /usr/bin/python3 "$here/broken_tls_peer.py" --host "$addr" --port "$port" \
      --dir "$pdir/capture" --pidfile "$dir/$name.pid" > "$pdir/server.log" 2>&1 & ;;
  esac
  local launched=$!
  for _ in $(seq 150); do
    [ -s "$dir/$name.pid" ] && break
    kill -0 "$launched" 2>/dev/null || break
    sleep 0.1
  done
  started "$name" "$addr" "$port"
}

cmd=${1:-}; what=${2:-}
case $cmd in
tls)
  dir=${2:?DIR}; make_tls ;;
relaytls)
  dir=${2:?DIR}; make_relay_tls ;;
start)
  dir=${3:?DIR}; mkdir -p "$dir"
  case $what in
  dns)     port=${4:?PORT}; start_dns ;;
  postfix) name=${4:?NAME}; addr=${5:?ADDR}; plain=${6:?PLAIN_ADDR}; port=${7:?PORT}
           make_tls; start_postfix ;;
  aiosmtpd|node|broken)
           name=${4:?NAME}; addr=${5:?ADDR}; port=${6:?PORT}
           start_script_peer "$what" "${7:-}" "${@:8}" ;;
  *) die "unknown server '$what'" ;;
  esac ;;
rules)
  dir=${2:?DIR}; name=${3:?NAME}; pdir=$dir/$name
  if [ -d "$pdir/etc" ]; then
    /usr/bin/python3 "$pdir/postfix_capture.py" rules "$pdir/rules.json" "$pdir/etc"
  fi ;;
stop)
  dir=${2:?DIR}; name=${3:?NAME}; stop_pid "$dir/$name.pid" ;;
*)
  echo "usage: $0 tls DIR | start dns|postfix|aiosmtpd|node|broken DIR ... | rules DIR NAME | stop DIR NAME" >&2
  exit 2 ;;
esac

#!/usr/bin/env python3
"""cluster_faults.py - the fault campaign of a queue shared by three hosts.

A PostgreSQL server of its own (initdb into the work folder, run as the user
postgres when started as root), dnsmasq, two SMTP sinks of our own that
record every accepted (message, recipient) with the moment the final dot came
and the host that sent it, and three `tolvane run` hosts, each reaching the
database through a TCP proxy of this script that can pass, black-hole (hold
every byte) or reset the host's connections. Messages are submitted all along
with `tolvane submit`; at random moments one fault of each class in turn:

  kill     SIGKILL of a host, started again after a while
  pause    SIGSTOP of a host for longer than LEASE_TIME, then SIGCONT
  fast     pg_ctl restart -m fast
  crash    pg_ctl restart -m immediate (the server's crash)
  cut      the network between one host and the database black-holed for
           longer than LEASE_TIME, then passed again
  reset    every connection of one host to the database reset
  skew     a host started again with its clock minutes ahead or behind
           (libfaketime), running so to the end

At the end, every submitted recipient must have arrived (0 lost), the queue
must hold nothing (0 stuck), and a recipient may arrive twice only when its
first copy was accepted inside a fault's window on the host that sent it
(from a moment before the fault until LEASE_TIME after it ends: a final dot
whose reply the host never read, or a delivery the host could not record
before its lease ran out); those are counted, with the bound (every
acceptance inside such windows) printed beside them. The last line holds the
figures; exit 0 only when all of it holds.

With --hole-check, only this: one host's connection to the database falls
silent as a job is sent on it (the proxy holds every byte from there on);
`submit` must give up within QUEUE_TIMEOUT and a little, exit 75, and queue
nothing.

Every process is started here and ended by its PID; traffic stays on
127.0.0.0/8 (run it in a private network namespace). Usage:
  cluster_faults.py --bin build/asan/bin [--duration 60] [--rate 20]
"""

import argparse
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOSTS = 3
SINKS = ["127.0.0.2", "127.0.0.3"]
DOMAIN = "cluster.test"
# in this order, over and over: the skewed host first, so that it runs through
# the others, and the quick ones before the two that last past LEASE_TIME
CLASSES = ["skew", "kill", "reset", "fast", "crash", "pause", "cut"]


def log(text):
    print("cluster_faults: " + text, flush=True)


# ---- the sinks ----------------------------------------------------------


class Sink:
    """An SMTP server that accepts everything and records each recipient of
    each message with the moment its final dot came and the client's name."""

    def __init__(self, address, port, record):
        self.record = record
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind((address, port))
        self.server.listen(256)
        threading.Thread(target=self.accept_all, daemon=True).start()

    def accept_all(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        conn.settimeout(60)
        f = conn.makefile("rb")
        helo, rcpts, subject = "", [], ""
        try:
            conn.sendall(b"220 sink ESMTP\r\n")
            while True:
                line = f.readline(100000)
                if not line:
                    return
                verb = line[:4].upper()
                if verb in (b"EHLO", b"HELO"):
                    helo = line[5:].strip().decode("ascii", "replace")
                    conn.sendall(b"250-sink\r\n250 8BITMIME\r\n")
                elif verb == b"MAIL":
                    rcpts, subject = [], ""
                    conn.sendall(b"250 ok\r\n")
                elif verb == b"RCPT":
                    text = line.decode("ascii", "replace")
                    rcpts.append(text[text.find("<") + 1:text.find(">")])
                    conn.sendall(b"250 ok\r\n")
                elif verb == b"DATA":
                    conn.sendall(b"354 go\r\n")
                    while True:
                        d = f.readline(100000)
                        if not d:
                            return  # no final dot: nothing accepted
                        if d in (b".\r\n", b".\n"):
                            break
                        if d.lower().startswith(b"subject:"):
                            subject = d[8:].strip().decode("ascii", "replace")
                    self.record(time.time(), helo, subject, rcpts)
                    conn.sendall(b"250 accepted\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass


# ---- the proxies between the hosts and the database -----------------------


class Proxy:
    """host -> database, in one of three modes: pass, hole (every byte held,
    nothing answered) or a reset of every connection it carries. With
    hole_on set, a connection whose client sends those bytes is held from
    that moment on, until it is reset (a database that accepted a connection
    and answered it, then falls silent)."""

    def __init__(self, listen_port, upstream_port):
        self.upstream = ("127.0.0.1", upstream_port)
        self.mode = "pass"
        self.hole_on = None
        self.lock = threading.Lock()
        self.pairs = []
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", listen_port))
        self.server.listen(64)
        threading.Thread(target=self.accept_all, daemon=True).start()

    def accept_all(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            try:
                up = socket.create_connection(self.upstream, timeout=5)
                up.settimeout(None)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.pairs.append((client, up))
            held = threading.Event()
            for a, b in ((client, up), (up, client)):
                threading.Thread(target=self.pump, args=(a, b, held, a is client),
                                 daemon=True).start()

    def pump(self, src, dst, held, from_client):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if from_client and self.hole_on is not None and self.hole_on in data:
                    held.set()
                while self.mode == "hole" or held.is_set():
                    time.sleep(0.05)  # held: the other side hears nothing
                    if dst.fileno() < 0:
                        return  # reset meanwhile
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def reset_all(self):
        with self.lock:
            pairs, self.pairs = self.pairs, []
        for pair in pairs:
            for s in pair:
                try:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
                    # a close alone leaves the connection up while a pump thread
                    # still waits in recv on it; the shutdown ends it at once
                    s.shutdown(socket.SHUT_RDWR)
                    s.close()
                except OSError:
                    pass


# ---- the campaign -----------------------------------------------------------


class Campaign:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.abspath(args.bin)
        self.work = tempfile.mkdtemp(prefix="tv-cluster-faults-")
        os.chmod(self.work, 0o755)
        self.port = args.port
        self.pg_port = self.port
        self.dns_port = self.port + 1
        self.smtp_port = self.port + 2
        self.lease = args.lease
        self.procs = []  # every process started here, ended by its PID
        self.accepted = []  # (time, helo, subject, rcpt)
        self.accepted_lock = threading.Lock()
        self.submitted = set()
        self.windows = []  # (host index or None for all, start, end)
        self.faults = {c: 0 for c in CLASSES}
        self.hosts = []
        self.pg_bin = self.find_pg()
        self.root = os.getuid() == 0

    # -- helpers
    def find_pg(self):
        base = "/usr/lib/postgresql"
        versions = sorted(os.listdir(base), key=lambda v: int(v)) if os.path.isdir(base) else []
        if not versions:
            sys.exit("cluster_faults: PostgreSQL is not installed (scripts/setup.sh)")
        return os.path.join(base, versions[-1], "bin")

    def as_postgres(self, cmd):
        return ["runuser", "-u", "postgres", "--"] + cmd if self.root else cmd

    def record(self, when, helo, subject, rcpts):
        with self.accepted_lock:
            for r in rcpts:
                self.accepted.append((when, helo, subject, r))

    def start(self, cmd, logname, env=None):
        out = open(os.path.join(self.work, logname), "ab")
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             env=env)
        self.procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, wait=30):
        if p is None or p.poll() is not None:
            return
        try:
            os.kill(p.pid, signal.SIGCONT)
            os.kill(p.pid, sig)
            p.wait(wait)
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGKILL)
            p.wait(10)
        except ProcessLookupError:
            pass

    # -- the database
    def pg_ctl(self, *words, check=True):
        data = os.path.join(self.work, "pg")
        cmd = self.as_postgres([os.path.join(self.pg_bin, "pg_ctl"), "-D", data, "-w", "-t", "60",
                                "-l", os.path.join(self.work, "pg", "server.log")] + list(words))
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if check and r.returncode != 0:
            raise RuntimeError("pg_ctl %s: %s" % (" ".join(words), r.stdout.decode()))

    def start_database(self):
        data = os.path.join(self.work, "pg")
        os.mkdir(data, 0o700)
        sock = os.path.join(self.work, "pgsock")
        os.mkdir(sock)
        if self.root:
            uid = pwd.getpwnam("postgres").pw_uid
            os.chown(data, uid, -1)
            os.chown(sock, uid, -1)
        subprocess.run(self.as_postgres([os.path.join(self.pg_bin, "initdb"), "-D", data, "-A",
                                         "trust", "-U", "postgres"]),
                       stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, check=True)
        with open(os.path.join(data, "postgresql.conf"), "a") as conf:
            conf.write("listen_addresses = '127.0.0.1'\nport = %d\nunix_socket_directories = '%s'\n"
                       "max_connections = 100\nfsync = on\n" % (self.pg_port, sock))
        self.pg_ctl("start")
        subprocess.run(self.as_postgres([os.path.join(self.pg_bin, "createdb"), "-h", "127.0.0.1",
                                         "-p", str(self.pg_port), "-U", "postgres", "queue"]),
                       check=True)

    def stop_database(self):
        self.pg_ctl("stop", "-m", "fast", check=False)

    # -- the peers
    def start_peers(self):
        zone = ["--mx-host=%s,mx1.%s,10" % (DOMAIN, DOMAIN), "--mx-host=%s,mx2.%s,10" % (DOMAIN, DOMAIN),
                "--host-record=mx1.%s,%s" % (DOMAIN, SINKS[0]),
                "--host-record=mx2.%s,%s" % (DOMAIN, SINKS[1])]
        self.start(["dnsmasq", "-k", "--conf-file=/dev/null", "--port=%d" % self.dns_port,
                    "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                    "--user=root", "--local=/test/"] + zone, "dnsmasq.log")
        self.sinks = [Sink(a, self.smtp_port, self.record) for a in SINKS]

    # -- the hosts
    def tolvane(self, *words, env=None):
        return subprocess.run([os.path.join(self.bin, "tolvane")] + list(words),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)

    def ini_set(self, base, section, key, value):
        """KEY: VALUE in [section] of the base's TOLVANE.INI, as an
        administrator sets it without a running host."""
        r = self.tolvane("config", "--base", base, "set", "%s.%s" % (section, key), value)
        if r.returncode != 0:
            raise RuntimeError("config set %s.%s: %s" % (section, key, r.stdout.decode()))

    def make_hosts(self):
        for i in range(HOSTS):
            proxy_port = self.port + 10 + i
            self.proxies.append(Proxy(proxy_port, self.pg_port))
            base = os.path.join(self.work, "host%d" % (i + 1))
            url = "postgresql://postgres@127.0.0.1:%d/queue" % proxy_port
            r = self.tolvane("init", "--base", base, "--myname", "host%d.tolvane.test" % (i + 1),
                             "--queue", url)
            if r.returncode != 0:
                raise RuntimeError("init: " + r.stdout.decode())
            for section, key, value in (
                    ("Host", "HOST_ID", "host%d" % (i + 1)), ("Host", "LEASE_TIME", "%ds" % self.lease),
                    ("Host", "SHUTDOWN_WAIT", "10s"), ("Host", "RETRY_SCHEDULE", "2s"),
                    ("TolvaneE", "POLL", "1"), ("TolvaneE", "MAXTHREADS", "8"),
                    ("TolvaneE", "SERVER_PORT", str(self.smtp_port)),
                    ("TolvaneE", "NAMESERVERS", "127.0.0.1:%d" % self.dns_port),
                    ("TolvaneE", "TIMEOUT", "10")):
                self.ini_set(base, section, key, value)
            with open(os.path.join(base, "TOLVANEE.ACL"), "ab") as acl:
                acl.write(b"127.0.0.*,0,campaign servers on loopback\r\n")
            self.hosts.append({"base": base, "proc": None, "env": None, "name": "host%d" % (i + 1)})

    def start_host(self, i):
        h = self.hosts[i]
        h["proc"] = self.start([os.path.join(self.bin, "tolvane"), "run", "--base", h["base"]],
                               "host%d.out" % (i + 1), env=h["env"])

    def host_of(self, helo):
        for i, h in enumerate(self.hosts):
            if helo.startswith(h["name"] + "."):
                return i
        return None

    # -- submissions
    def submitter(self, stop):
        n = 0
        pause = 1.0 / self.args.rate
        while not stop.is_set():
            n += 1
            rcpts = ["m%da@%s" % (n, DOMAIN), "m%db@%s" % (n, DOMAIN)]
            data = "From: s@client.test\nSubject: cf-%d\n\n%s\n" % (n, "x" * 1200)
            base = self.hosts[n % HOSTS]["base"]
            for attempt in range(3):
                r = subprocess.run([os.path.join(self.bin, "tolvane"), "submit", "--base", base, "-f",
                                    "s@client.test"] + rcpts, input=data.encode(),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                if r.returncode == 0:
                    self.submitted.update(rcpts)
                    break
                base = self.hosts[(n + attempt + 1) % HOSTS]["base"]
            stop.wait(pause)

    # -- faults
    def window(self, host, start, end, kind):
        self.windows.append((host, start - 1.0, end + self.lease + 2.0, kind, start, end))

    def fault(self, kind):
        i = random.randrange(HOSTS)
        h = self.hosts[i]
        now = time.time()
        self.faults[kind] += 1
        if kind == "kill":
            self.stop(h["proc"], signal.SIGKILL)
            self.window(i, now, now, kind)
            time.sleep(random.uniform(1, self.lease))
            self.start_host(i)
        elif kind == "pause":
            os.kill(h["proc"].pid, signal.SIGSTOP)
            time.sleep(self.lease + random.uniform(1, 5))
            os.kill(h["proc"].pid, signal.SIGCONT)
            self.window(i, now, time.time(), kind)
        elif kind in ("fast", "crash"):
            self.pg_ctl("restart", "-m", "fast" if kind == "fast" else "immediate")
            self.window(None, now, time.time(), kind)
        elif kind == "cut":
            self.proxies[i].mode = "hole"
            time.sleep(self.lease + random.uniform(1, 5))
            self.proxies[i].mode = "pass"
            self.proxies[i].reset_all()  # the held connections are dead to both sides
            self.window(i, now, time.time(), kind)
        elif kind == "reset":
            self.proxies[i].reset_all()
            self.window(i, now, now, kind)
        elif kind == "skew":
            if not shutil.which("faketime"):
                log("skew skipped: faketime is not installed")
                self.faults[kind] -= 1
                return
            self.stop(h["proc"], signal.SIGTERM)
            env = dict(os.environ)
            env["FAKETIME"] = random.choice(["+5m", "-5m", "+3m", "-3m"])
            env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"
            env["LD_PRELOAD"] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
            # a sanitizer build wants its runtime first; the preload comes before it
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
            h["env"] = env
            self.start_host(i)
            self.window(i, now, time.time(), kind)
        log("%s on %s" % (kind, "the database" if kind in ("fast", "crash") else h["name"]))

    # -- the whole run
    def jobs_left(self):
        r = subprocess.run([os.path.join(self.pg_bin, "psql"), "-h", "127.0.0.1", "-p",
                            str(self.pg_port), "-U", "postgres", "-tAc",
                            "SELECT count(*) FROM jobs", "queue"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            return int(r.stdout.decode().strip()) if r.returncode == 0 else -1
        except ValueError:
            return -1

    def run(self):
        self.proxies = []
        self.start_database()
        self.start_peers()
        self.make_hosts()
        for i in range(HOSTS):
            self.start_host(i)
        stop = threading.Event()
        sub = threading.Thread(target=self.submitter, args=(stop,), daemon=True)
        sub.start()
        began = time.time()
        k = 0
        while time.time() - began < self.args.duration:
            time.sleep(random.uniform(1, 4))
            self.fault(CLASSES[k % len(CLASSES)])
            k += 1
        stop.set()
        sub.join()
        # the skewed hosts stay so; every host runs until the queue drains
        for i, h in enumerate(self.hosts):
            if h["proc"].poll() is not None:
                self.start_host(i)
        deadline = time.time() + self.args.drain
        left = -1
        while time.time() < deadline:
            left = self.jobs_left()
            if left == 0:
                break
            time.sleep(2)
        return self.judge(left, time.time() - began)

    def hole_check(self):
        """submit through a connection that falls silent as the job is sent
        must give up within QUEUE_TIMEOUT and a little, with exit 75 and a
        message that says so, and queue nothing; the next submit works."""
        self.proxies = []
        self.start_database()
        self.make_hosts()
        base = self.hosts[0]["base"]
        self.ini_set(base, "Host", "QUEUE_TIMEOUT", "3s")
        message = b"From: s@client.test\nSubject: hole\n\nbody\n"

        def submit():
            began = time.time()
            r = subprocess.run([os.path.join(self.bin, "tolvane"), "submit", "--base", base, "-f",
                                "s@client.test", "h@" + DOMAIN], input=message,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
            return r.returncode, r.stdout.decode(errors="replace").strip(), time.time() - began

        ok = True
        for name, hole, want in (("before", None, 0), ("held", b"INSERT INTO jobs", 75),
                                 ("after", None, 0)):
            self.proxies[0].hole_on = hole
            status, text, took = submit()
            self.proxies[0].reset_all()
            good = status == want and took < 15 and (want == 0 or "answered nothing" in text)
            log("hole check %s: exit %d in %.1f s%s%s" % (name, status, took, "" if good else
                " (FAILED)", (": " + text) if text else ""))
            ok = ok and good
        left = self.jobs_left()
        if left != 2:
            log("hole check FAILED: %d job(s) queued, want 2 (the held one must not be)" % left)
            ok = False
        log("hole check %s" % ("passed" if ok else "FAILED"))
        return ok

    def judge(self, left, took):
        import json
        with open(os.path.join(self.work, "record.json"), "w") as out:
            json.dump({"accepted": self.accepted, "windows": self.windows,
                       "submitted": sorted(self.submitted), "lease": self.lease}, out)
        counts, first = {}, {}
        for when, helo, subject, rcpt in sorted(self.accepted):
            counts[rcpt] = counts.get(rcpt, 0) + 1
            first.setdefault(rcpt, (when, self.host_of(helo)))
        lost = sorted(r for r in self.submitted if r not in counts)

        def in_window(when, host):
            return any((w[0] is None or w[0] == host) and w[1] <= when <= w[2] for w in self.windows)

        def window_kind(when, host):
            for w in self.windows:
                if (w[0] is None or w[0] == host) and w[1] <= when <= w[2]:
                    return w[3]
            return None

        twice = [r for r, c in counts.items() if c > 1]
        explained = [r for r in twice if in_window(*first[r])]
        by_kind = {c: 0 for c in CLASSES}
        for r in explained:
            by_kind[window_kind(*first[r])] += 1
        bound = sum(1 for when, helo, _, _ in self.accepted if in_window(when, self.host_of(helo)))
        ok = not lost and left == 0 and len(explained) == len(twice)
        if lost:
            log("lost: " + " ".join(lost[:20]))
        for r in twice:
            if r not in explained:
                log("twice outside every fault window: %s (first at %.1f by host %s)" %
                    (r, first[r][0], first[r][1]))
        faults = " ".join("%s %d" % (c, self.faults[c]) for c in CLASSES)
        log("duplicates by the fault whose window holds their first copy: " +
            " ".join("%s %d" % (c, by_kind[c]) for c in CLASSES))
        log("%s: %d s, %d recipients submitted, %d arrived; lost %d, stuck %d, duplicates %d "
            "(within fault windows %d, bound %d); faults: %s" %
            ("passed" if ok else "FAILED", took, len(self.submitted), len(counts), len(lost),
             max(left, 0) if left >= 0 else -1, len(twice), len(explained), bound, faults))
        return ok

    def cleanup(self, keep):
        for p in reversed(self.procs):
            self.stop(p, signal.SIGTERM, 15)
        self.stop_database()
        if not keep:
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            log("work folder kept: " + self.work)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", required=True, help="the folder of the built tolvane")
    parser.add_argument("--duration", type=float, default=60, help="seconds of faults")
    parser.add_argument("--rate", type=float, default=20, help="submissions a second")
    parser.add_argument("--lease", type=int, default=8, help="LEASE_TIME of the hosts, seconds")
    parser.add_argument("--drain", type=float, default=300, help="seconds the queue may take to drain")
    parser.add_argument("--port", type=int, default=24400, help="first of the ports used")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--hole-check", action="store_true",
                        help="only: submit through a connection the database stops answering")
    args = parser.parse_args()
    random.seed(args.seed)
    # SIGTERM (and SIGINT, which a background job ignores) end the campaign
    # through its cleanup
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: sys.exit(130))
    campaign = Campaign(args)
    ok = False
    try:
        ok = campaign.hole_check() if args.hole_check else campaign.run()
    finally:
        campaign.cleanup(keep=not ok or os.environ.get("FL_KEEP") == "1")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

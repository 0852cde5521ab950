#!/usr/bin/python3
"""bench.py - measure our delivery system and Postfix's delivery client on the
same work, on loopback, with the same DNS server and the same sinks.

Usage (as root for the full run; see bench/run.sh, the one command):
  bench.py --bin BUILD/bin [--out DIR] [--cases 1,2,3,4,5,6,7,8,9,10] [--reps 2]
           [--messages 5000] [--growth 1000,10000,100000] [--wan-messages 100:12000,...]
           [--systems ours,postfix,limit] [--before BIN] [--no-postfix] [--no-netns]
           [--smoke]

Cases, each run A B A B (ours, Postfix, ours, Postfix) with medians and the
ratio pair by pair:
  1  throughput: N queued 2 KB messages, one recipient each, to a domain whose
     two MX hosts of equal preference are two smtp-sink processes, drained from
     a full queue (timed from the forced poll / the release and flush to the
     empty queue), at concurrency 10 and 50: msg/s, CPU seconds per 1000
     messages, connections per 1000 messages, peak RSS and peak PSS summed over
     the processes of each side; beside each pair the sinks' physical limit at
     the same concurrency (smtp-source, one message per connection and with
     connection reuse), every throughput also as a fraction of it
  2  the same with STARTTLS on every connection (Postfix smtpd fronts with
     STARTTLS, passing each transaction to the same sinks), with the TLS
     handshakes (and the resumed ones) per 1000 messages as the fronts log them
  3  data rate: 20 messages of 10 MiB, MB/s, beside a raw loopback copy of the
     same bytes into the same sinks (the practical limit)
  4  growth: queue and drain 1k, 10k, 100k jobs: per-job cost, one queue scan,
     one full queue listing, memory
  5  one message to 1000 recipients in one domain: time and transactions
  6  a poll (ours only): the scheduler's walk over the largest growth queue
     (100k jobs) of which only 100 are due, the rest waiting for a retry
  7  submission by SMTP end to end (bench/submission_bench.py): smtp-source at
     concurrency 20 into our listener / Postfix's smtpd, delivered to the sinks;
     and the time from the final dot to the sink at light load
  8  latency at light load (ours only): a running host with the POLL of 30 s
     that init writes, one message at a time submitted with `tolvane submit`,
     more than a second apart (the prompt polls are coalesced to one a
     second); the time from submit returning to the end of the data reaching
     the sink (latency_sink.py, on both MX addresses at port 30027), its
     median, 90th percentile and maximum, against the 50 ms target
  9  a wide-area network: 2 KB messages to 20 domains (wan1.test ... wan20.test,
     both MX hosts on port 30028) whose sinks (tv_bench_tool sink) answer every
     step after 25 ms (--wan-delay-ms), once offering PIPELINING and once not;
     ours at 100 and 500 threads (PIPELINING: 1) against Postfix at 100 and 500
     processes, the messages scaled so that a run lasts at least 10 s
     (--wan-messages)
 10  a slow destination beside a fast one (ours only): MAXTHREADS 10, 100
     messages for slow.test (a sink on 127.0.0.4:30029 that answers every step
     after 5 s) queued first, then 100 for fast.test (127.0.0.5:30029, at once);
     the seconds until all of fast.test's have arrived, against 10 s

Durability: tv_flush_count.so (preloaded into our host and loader, and into
Postfix's daemons through import_environment) counts every fsync, fdatasync,
sync_file_range, syncfs and msync(MS_SYNC) of a side: flushes per message while
queueing (the load) and while delivering (the drain), in every throughput case.

Postfix is tuned as an expert would run it (PF_TUNED: max_use, the initial
destination concurrency at the limit, TLS connection reuse through tlsproxy,
the client's TLS session cache) and loaded onto hold through its own smtpd, then
released with postsuper -H inside the timed window. Both queues live under
--out on the same file system, named in the table with its mount options.

Where it runs: with root and `ip`, every peer and both systems run inside a
private network namespace of their own (only its loopback), where dnsmasq
answers on 127.0.0.1:53, so Postfix makes real MX lookups through the system
resolver and our side asks the same server (NAMESERVERS). Without one (or with
--no-netns) everything is on the machine's loopback, DNS on 127.0.0.1:30053,
and Postfix routes through a transport map naming both sinks.

Ports: sinks 127.0.0.2:30025 and 127.0.0.3:30025, STARTTLS fronts on :30026 of
the same addresses, Postfix's loading listener 127.0.0.1:30587.
Every process the harness starts is tracked by its PID and ended by it.

Output in --out: results.csv (every run), summary.csv and summary.txt (the
table), bench.png (the plot, with gnuplot, full run only), logs/.
Exit status: 0 when every run completed (figures are not judged), 1 when a
run failed, 2 on bad usage.
"""
import argparse
import csv
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

import submission_bench

CLK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
SINKS = ["127.0.0.2", "127.0.0.3"]
SINK_PORT = 30025
TLS_PORT = 30026
PF_LOAD_PORT = 30587
LATENCY_PORT = 30027
WAN_PORT = 30028
SLOW_PORT = 30029
WAN_DOMAINS = ["wan%d.test" % i for i in range(1, 21)]
SLOW_ADDR, FAST_ADDR = "127.0.0.4", "127.0.0.5"
DOMAIN = "bench.test"
# the access-list entry that lets the module deliver to exchangers on loopback
LOOPBACK_EXCHANGERS = "127.0.0.*,0,benchmark sinks on loopback\r\n"
SENDER = "sender@client.test"


def log(text):
    """log - one progress line on standard error."""
    sys.stderr.write("[bench %s] %s\n" % (time.strftime("%H:%M:%S"), text))
    sys.stderr.flush()


class BenchError(Exception):
    pass


# ---- processes -------------------------------------------------------------------

class Procs:
    """Procs - the processes this harness started, by name and PID."""

    def __init__(self, logdir):
        self.logdir = logdir
        self.running = {}

    def start(self, name, argv, env=None):
        """start - argv in its own session, output to logs/NAME.log; the Popen."""
        out = open(os.path.join(self.logdir, name + ".log"), "ab")
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, start_new_session=True, env=env)
        out.close()
        self.running[name] = p
        return p

    def stop(self, name, wait=10.0):
        """stop - SIGTERM to the PID we started, SIGKILL after wait seconds."""
        p = self.running.pop(name, None)
        if p is None:
            return
        if p.poll() is None:
            try:
                os.kill(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(wait)
            except subprocess.TimeoutExpired:
                log("%s (pid %d) did not stop; killing it" % (name, p.pid))
                try:
                    os.kill(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait(5)

    def stop_all(self):
        for name in list(self.running)[::-1]:
            self.stop(name)


def run(argv, timeout=120, check=True, **kw):
    """run - a command to its end (bounded); the CompletedProcess."""
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise BenchError("%s failed (%d): %s" % (" ".join(argv), r.returncode,
                                                 r.stdout.decode(errors="replace")[-600:]))
    return r


def wait_until(pred, timeout, step=0.05, what="condition"):
    """wait_until - poll pred until it holds; BenchError after timeout seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(step)
    raise BenchError("timed out after %.0fs waiting for %s" % (timeout, what))


def port_open(addr, port):
    """port_open - something accepts on addr:port (inside our namespace: see Env)."""
    try:
        with socket.create_connection((addr, port), timeout=0.5):
            return True
    except OSError:
        return False


# ---- /proc sampling --------------------------------------------------------------

def proc_stat(pid):
    """proc_stat - (utime+stime+cutime+cstime in ticks, rss pages) or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            s = f.read()
    except OSError:
        return None
    fields = s[s.rindex(")") + 2:].split()
    # fields[0] is the state (field 3 of stat)
    cpu = int(fields[11]) + int(fields[12]) + int(fields[13]) + int(fields[14])
    return cpu, int(fields[21])


def proc_children(pid):
    out = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                out.extend(int(x) for x in f.read().split())
    except OSError:
        pass
    return out


def proc_tree(roots):
    """proc_tree - the roots and all their descendants."""
    seen, todo = [], list(roots)
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        seen.append(p)
        todo.extend(proc_children(p))
    return seen


def proc_status_kb(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def proc_pss_kb(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_cpu_ticks(roots):
    """tree_cpu_ticks - CPU of the process trees, children that ended included
    (they are in their parents' cutime once reaped)."""
    total = 0
    for p in proc_tree(roots):
        st = proc_stat(p)
        if st:
            total += st[0]
    return total


class Sampler(threading.Thread):
    """Sampler - peak of the summed RSS (every 20 ms) and of the summed PSS
    (every 200 ms) of the process trees of one side, and the high-water marks
    of every process seen."""

    def __init__(self, roots_fn, interval=0.02):
        super().__init__(daemon=True)
        self.roots_fn = roots_fn
        self.interval = interval
        self.halt = threading.Event()
        self.peak_rss_kb = 0
        self.peak_pss_kb = 0
        self.hwm_kb = {}
        self.max_procs = 0

    def sample(self, with_pss):
        pids = proc_tree(self.roots_fn())
        rss = 0
        for p in pids:
            st = proc_stat(p)
            if st:
                rss += st[1] * PAGE_KB
        self.peak_rss_kb = max(self.peak_rss_kb, rss)
        self.max_procs = max(self.max_procs, len(pids))
        if with_pss:
            self.peak_pss_kb = max(self.peak_pss_kb, sum(proc_pss_kb(p) for p in pids))
            for p in pids:
                h = proc_status_kb(p, "VmHWM")
                if h:
                    self.hwm_kb[p] = max(self.hwm_kb.get(p, 0), h)

    def run(self):
        n = 0
        while not self.halt.is_set():
            self.sample(n % 10 == 0)
            n += 1
            self.halt.wait(self.interval)

    def finish(self):
        self.halt.set()
        self.join(5)
        self.sample(True)
        return {"peak_rss_kb": self.peak_rss_kb, "peak_pss_kb": self.peak_pss_kb,
                "hwm_sum_kb": sum(self.hwm_kb.values()), "max_procs": self.max_procs}


# ---- the environment: namespace, DNS, sinks, STARTTLS fronts --------------------

class Env:
    def __init__(self, args, work, procs):
        self.args = args
        self.work = work
        self.procs = procs
        self.netns = None
        self.dns_port = 30053
        self.sink_logs = {}
        self.sinks_at_start = None  # the sinks' counters when the last drain began
        self.tls_dir = None

    def ns(self, argv):
        """ns - argv run inside our namespace (as it is without one)."""
        return (["ip", "netns", "exec", self.netns] + argv) if self.netns else argv

    def can_netns(self):
        return (os.geteuid() == 0 and shutil.which("ip") is not None and not self.args.no_netns)

    def up(self, want_tls, want_sinks=True):
        if self.can_netns():
            name = "tvbench-%d" % os.getpid()
            run(["ip", "netns", "add", name])
            self.netns = name
            run(["ip", "-n", name, "link", "set", "lo", "up"])
            os.makedirs("/etc/netns/" + name, exist_ok=True)
            with open("/etc/netns/%s/resolv.conf" % name, "w") as f:
                f.write("nameserver 127.0.0.1\noptions timeout:2 attempts:2\n")
            self.dns_port = 53
            log("private network namespace %s (MX lookups through the system resolver)" % name)
        else:
            log("no private namespace: machine loopback, DNS on 127.0.0.1:%d, "
                "Postfix through a transport map" % self.dns_port)
        self.start_dns()
        for a in SINKS if want_sinks else []:
            self.start_sink(a)
        if want_tls:
            self.start_tls_fronts()

    def down(self):
        if self.tls_dir:
            stop_postfix_instance(self, os.path.join(self.tls_dir, "etc"),
                                  os.path.join(self.tls_dir, "queue", "pid", "master.pid"))
            self.procs.stop("tlsfront")
            self.tls_dir = None
        self.procs.stop_all()
        if self.netns:
            time.sleep(0.3)
            subprocess.run(["ip", "netns", "del", self.netns], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
            shutil.rmtree("/etc/netns/" + self.netns, ignore_errors=True)
            self.netns = None

    def probe(self, addr, port):
        """probe - addr:port accepts connections inside our namespace."""
        if not self.netns:
            return port_open(addr, port)
        r = subprocess.run(self.ns([sys.executable, "-c",
                                    "import socket,sys; socket.create_connection((sys.argv[1],"
                                    " int(sys.argv[2])), timeout=0.5)", addr, str(port)]),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        return r.returncode == 0

    def start_dns(self):
        conf = os.path.join(self.work, "dnsmasq.conf")
        with open(conf, "w") as f:
            f.write("# The benchmark zone: bench.test has two MX hosts of equal preference.\n"
                    "port=%d\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\n"
                    "no-poll\nno-negcache\nlocal=/test/\nlocal-ttl=60\npid-file=\n"
                    "mx-host=%s,mx1.%s,10\nmx-host=%s,mx2.%s,10\n"
                    "host-record=mx1.%s,%s\nhost-record=mx2.%s,%s\n"
                    % (self.dns_port, DOMAIN, DOMAIN, DOMAIN, DOMAIN, DOMAIN, SINKS[0],
                       DOMAIN, SINKS[1]))
            # case 9: twenty domains on the same two MX hosts; case 10: one slow
            # and one fast destination
            for d in WAN_DOMAINS:
                f.write("mx-host=%s,mx1.%s,10\nmx-host=%s,mx2.%s,10\n" % (d, DOMAIN, d, DOMAIN))
            f.write("mx-host=slow.test,mx.slow.test,10\nhost-record=mx.slow.test,%s\n"
                    "mx-host=fast.test,mx.fast.test,10\nhost-record=mx.fast.test,%s\n"
                    % (SLOW_ADDR, FAST_ADDR))
        self.procs.start("dnsmasq", self.ns(["dnsmasq", "-k", "-C", conf]))

        def answers():
            r = subprocess.run(self.ns(["dig", "@127.0.0.1", "-p", str(self.dns_port),
                                        "+tries=1", "+time=1", "+short", DOMAIN, "MX"]),
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
            return len(r.stdout.split(b"\n")) >= 3

        if shutil.which("dig"):
            wait_until(answers, 10, 0.1, "dnsmasq to answer")
        else:
            time.sleep(0.5)

    def start_sink(self, addr):
        name = "sink-" + addr
        user = ["-u", "nobody"] if os.geteuid() == 0 else []  # it must drop root
        self.procs.start(name, self.ns(["smtp-sink", "-c"] + user + ["-m", "1000",
                                        "%s:%d" % (addr, SINK_PORT), "1024"]))
        self.sink_logs[addr] = os.path.join(self.procs.logdir, name + ".log")
        wait_until(lambda: self.probe(addr, SINK_PORT), 10, 0.1, "smtp-sink on " + addr)

    def sink_counts(self):
        """sink_counts - {addr: (sessions, messages)} from each sink's counters."""
        return {a: sink_log_counts(path) for a, path in self.sink_logs.items()}

    def start_delay_sink(self, name, servers, delay_ms, pipelining):
        """start_delay_sink - tv_bench_tool sink on servers (ADDR:PORT items) that
        answers every step after delay_ms; its log, which reads as a sink's."""
        tool = os.path.join(os.path.abspath(self.args.bin), "tv_bench_tool")
        self.procs.start(name, self.ns([tool, "sink", "--servers", ",".join(servers),
                                        "--delay-ms", str(delay_ms),
                                        "--pipelining", str(int(pipelining))]))
        for item in servers:
            addr, port = item.rsplit(":", 1)
            wait_until(lambda: self.probe(addr, int(port)), 10, 0.1, "the sink on " + item)
        return os.path.join(self.procs.logdir, name + ".log")

    def sink_pids(self):
        return [self.procs.running[n].pid for n in self.procs.running if n.startswith("sink-")]

    def start_tls_fronts(self):
        """start_tls_fronts - a private Postfix smtpd instance offering STARTTLS on
        :30026 of both sink addresses, handing each transaction before queueing
        to the sink behind the same address."""
        d = os.path.join(self.work, "pftls")
        for sub in ("etc", "queue", "data", "tls"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        shutil.chown(os.path.join(d, "data"), "postfix", "postfix")
        tls = os.path.join(d, "tls")
        if not os.path.exists(os.path.join(tls, "server.crt")):
            run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                 "-subj", "/CN=mx1.%s" % DOMAIN,
                 "-addext", "subjectAltName=DNS:mx1.%s,DNS:mx2.%s" % (DOMAIN, DOMAIN),
                 "-keyout", os.path.join(tls, "server.key"),
                 "-out", os.path.join(tls, "server.crt")])
            os.chmod(os.path.join(tls, "server.key"), 0o640)
            shutil.chown(os.path.join(tls, "server.key"), "root", "postfix")
        with open(os.path.join(d, "etc", "main.cf"), "w") as f:
            f.write(PF_COMMON % {"dir": d, "name": "mx1." + DOMAIN} +
                    "smtpd_relay_restrictions = permit_mynetworks, reject\n"
                    "smtpd_recipient_restrictions = permit_mynetworks, reject\n"
                    "smtpd_tls_security_level = may\n"
                    "smtpd_tls_cert_file = %(tls)s/server.crt\n"
                    "smtpd_tls_key_file = %(tls)s/server.key\n"
                    "smtpd_tls_loglevel = 1\n"
                    "smtpd_proxy_ehlo = mx1.%(domain)s\n"
                    "smtpd_proxy_timeout = 60s\n"
                    "max_use = 100000\n" % {"tls": tls, "domain": DOMAIN})
        with open(os.path.join(d, "etc", "master.cf"), "w") as f:
            for a in SINKS:
                f.write("%s:%d inet n - n - 200 smtpd -o smtpd_proxy_filter=%s:%d\n"
                        % (a, TLS_PORT, a, SINK_PORT))
            f.write(PF_SERVICES)
        run(["postfix", "-c", os.path.join(d, "etc"), "check"], check=False)
        self.procs.start("tlsfront", self.ns(["postfix", "-c", os.path.join(d, "etc"),
                                              "start-fg"]))
        for a in SINKS:
            wait_until(lambda: self.probe(a, TLS_PORT), 20, 0.1, "STARTTLS front on " + a)
        self.tls_dir = d

    def front_log_mark(self):
        """front_log_mark - where the STARTTLS fronts' log ends now (0 without fronts)."""
        try:
            return os.path.getsize(os.path.join(self.work, "pftls", "maillog"))
        except OSError:
            return 0

    def front_counts(self, mark):
        """front_counts - (connections, TLS handshakes, resumed handshakes) the
        fronts logged since mark, or None without fronts. A resumed TLS 1.3
        handshake carries no server signature, so its line names no digest."""
        if not self.tls_dir:
            return None
        time.sleep(0.2)  # the fronts log through postlogd
        with open(os.path.join(self.tls_dir, "maillog"), "rb") as f:
            f.seek(mark)
            text = f.read().decode(errors="replace")
        connects = handshakes = resumed = 0
        for line in text.splitlines():
            if "]: connect from " in line:
                connects += 1
            elif "TLS connection established from" in line:
                handshakes += 1
                if "server-digest" not in line:
                    resumed += 1
        return connects, handshakes, resumed

    def tls_front_pids(self):
        pid = read_pid(os.path.join(self.work, "pftls", "queue", "pid", "master.pid"))
        return [pid] if pid else []

    def helper_pids(self):
        """helper_pids - the shared peers (sinks, fronts, DNS) for their CPU figure."""
        return self.sink_pids() + self.tls_front_pids()


def stop_postfix_instance(env, etc, pidfile):
    """stop_postfix_instance - `postfix stop` for one of our instances, then
    SIGKILL to its master (by the PID in its pid file) if it lingers."""
    pid = read_pid(pidfile)
    if not pid:
        return
    run(env.ns(["postfix", "-c", etc, "stop"]), check=False, timeout=60)
    try:
        wait_until(lambda: read_pid(pidfile) != pid, 30, 0.1, "Postfix to stop")
    except BenchError:
        log("Postfix master %d did not stop; killing it" % pid)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def sink_log_counts(path):
    """sink_log_counts - (sessions, messages): the last counters in a sink's log."""
    try:
        with open(path, "rb") as f:
            f.seek(0, 2)
            size = f.tell()
            f.seek(max(0, size - 400))
            tail = f.read().decode(errors="replace")
        m = re.findall(r"sess=(\d+) quit=\d+ mesg=(\d+)", tail)
        if m:
            return int(m[-1][0]), int(m[-1][1])
    except OSError:
        pass
    return 0, 0


class Flushes:
    """Flushes - the calls that force data to disk of one side, counted by
    tv_flush_count.so in a shared file of five counters."""

    def __init__(self, bindir, work, side, enabled):
        self.lib = os.path.join(os.path.abspath(bindir), "tv_flush_count.so")
        self.path = os.path.join(work, "flushes-" + side)
        self.on = enabled and os.path.exists(self.lib)
        if self.on:
            with open(self.path, "wb") as f:
                f.write(b"\0" * 40)
            os.chmod(self.path, 0o666)  # Postfix's daemons count as their own user

    def env(self):
        """env - what a process of the side gets in its environment."""
        return {"LD_PRELOAD": self.lib, "TV_FLUSH_COUNTS": self.path} if self.on else {}

    def total(self):
        if not self.on:
            return None
        with open(self.path, "rb") as f:
            data = f.read(40)
        return sum(int.from_bytes(data[i:i + 8], "little") for i in range(0, 40, 8))

    @staticmethod
    def per_message(before, after, messages):
        if before is None or after is None or not messages:
            return None
        return (after - before) / float(messages)


def read_pid(path):
    try:
        with open(path) as f:
            pid = int(f.read().strip())
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return 0 if state in ("Z", "X") else pid
    except (OSError, ValueError, IndexError):
        return 0


# ---- Postfix's sending instance --------------------------------------------------

PF_COMMON = """# Private Postfix instance of the benchmarks (loopback only).
compatibility_level = 3.6
config_directory = %(dir)s/etc
queue_directory = %(dir)s/queue
data_directory = %(dir)s/data
mail_owner = postfix
setgid_group = postdrop
myhostname = %(name)s
mydomain = %(name)s
myorigin = %(name)s
mydestination =
inet_interfaces = loopback-only
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
maillog_file = %(dir)s/maillog
maillog_file_prefixes = %(dir)s
biff = no
notify_classes =
smtpd_peername_lookup = no
message_size_limit = 67108864
"""

PF_SERVICES = """pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""

# What an expert gives Postfix's delivery side: processes that live (max_use),
# the destination concurrency from the start instead of a slow start, TLS
# connections kept and reused through tlsproxy, and the client's TLS session
# cache.
PF_TUNED = """max_use = 100000
initial_destination_concurrency = %(conc)d
smtp_tls_connection_reuse = yes
smtp_tls_session_cache_database = btree:${data_directory}/smtp_scache
"""

PF_TLSPROXY = "tlsproxy  unix  -       -       n       -       0       tlsproxy\n"

QUEUE_DIRS = ("maildrop", "incoming", "active", "deferred", "hold")


class Postfix:
    """Postfix - the private sending instance: loaded through its own smtpd onto
    hold, then released (postsuper -H) and flushed inside the timed window and
    timed to the empty queue."""

    def __init__(self, env, flushes):
        self.env = env
        self.flushes = flushes
        self.dir = os.path.join(env.work, "pfsend")
        self.etc = os.path.join(self.dir, "etc")
        for sub in ("etc", "queue", "data"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        shutil.chown(os.path.join(self.dir, "data"), "postfix", "postfix")
        self.write_config(10, False, 1, loading=True)
        run(["postfix", "-c", self.etc, "check"], check=False)

    def write_config(self, conc, tls, rcpt_limit, loading, port=None):
        port = port or (TLS_PORT if tls else SINK_PORT)
        cf = PF_COMMON % {"dir": self.dir, "name": "client.test"}
        if self.flushes.on:
            # the daemons' flushes counted (the master passes these on)
            cf += ("import_environment = MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG TZ LANG=C "
                   "POSTLOG_SERVICE POSTLOG_HOSTNAME %s\n"
                   % " ".join("%s=%s" % kv for kv in self.flushes.env().items()))
        if self.env.netns:
            cf += ("# MX lookups through the system resolver (the namespace's dnsmasq)\n"
                   "smtp_dns_support_level = enabled\nsmtp_host_lookup = dns\n"
                   "default_transport = smtp\nrelay_transport = smtp\n")
        else:
            with open(os.path.join(self.etc, "transport"), "w") as f:
                for d in [DOMAIN] + WAN_DOMAINS:
                    f.write("%s smtp:[%s]:%d, [%s]:%d\n" % (d, SINKS[0], port, SINKS[1], port))
            cf += ("# no private namespace: both sinks through a transport map\n"
                   "transport_maps = texthash:%s/transport\n"
                   "smtp_dns_support_level = disabled\nsmtp_host_lookup = native\n"
                   "default_transport = error:no route\nrelay_transport = error:no route\n"
                   % self.etc)
        cf += ("smtp_tcp_port = %d\n"
               "smtp_tls_security_level = %s\n"
               "smtp_tls_loglevel = 0\n"
               "default_destination_concurrency_limit = %d\n"
               "default_process_limit = %d\n"
               "smtp_destination_recipient_limit = %d\n"
               "smtpd_relay_restrictions = permit_mynetworks, reject\n"
               "smtpd_recipient_restrictions = permit_mynetworks, reject\n"
               "smtpd_recipient_limit = 2000\n"
               "maximal_queue_lifetime = 1h\nbounce_queue_lifetime = 1h\n"
               % (port, "encrypt" if tls else "none", conc, max(100, conc + 10),
                  max(50, rcpt_limit)))
        cf += PF_TUNED % {"conc": conc}
        with open(os.path.join(self.etc, "main.cf"), "w") as f:
            f.write(cf)
        with open(os.path.join(self.etc, "master.cf"), "w") as f:
            if loading:
                # every message accepted while loading goes onto hold
                f.write("127.0.0.1:%d inet n - n - 100 smtpd -o "
                        "smtpd_client_restrictions=check_client_access,static:HOLD\n"
                        % PF_LOAD_PORT)
            f.write(PF_SERVICES + PF_TLSPROXY)

    def master_pid(self):
        return read_pid(os.path.join(self.dir, "queue", "pid", "master.pid"))

    def start(self):
        self.env.procs.start("postfix", self.env.ns(["postfix", "-c", self.etc, "start-fg"]))
        wait_until(lambda: self.master_pid() != 0, 20, 0.05, "Postfix's master")

    def stop(self):
        stop_postfix_instance(self.env, self.etc,
                              os.path.join(self.dir, "queue", "pid", "master.pid"))
        self.env.procs.stop("postfix")

    def queue_files(self, dirs=QUEUE_DIRS):
        n = 0
        for d in dirs:
            for root, _, files in os.walk(os.path.join(self.dir, "queue", d)):
                n += len(files)
        return n

    def children(self, comm):
        out = []
        for p in proc_children(self.master_pid()):
            try:
                with open("/proc/%d/comm" % p) as f:
                    if f.read().strip() == comm:
                        out.append(p)
            except OSError:
                pass
        return out

    def prepare(self, w):
        """prepare - an empty queue, then w's messages loaded onto hold. (Loading
        with defer_transports leaves a defer log per message that the one qmgr
        must delete after each delivery, which held Postfix back.)"""
        self.stop()
        self.write_config(w.conc, w.tls, w.rcpts, loading=True, port=w.port)
        run(["postsuper", "-c", self.etc, "-d", "ALL"], check=False)
        open(os.path.join(self.dir, "maillog"), "w").close()
        self.start()
        wait_until(lambda: self.env.probe("127.0.0.1", PF_LOAD_PORT), 20, 0.1,
                   "Postfix's loading listener")
        flushes0 = self.flushes.total()
        t0 = time.monotonic()
        for domain, count in w.per_domain():
            argv = ["smtp-source", "-s", str(min(20, count)), "-m", str(count),
                    "-F", w.message_file, "-f", SENDER, "-t", "u@" + domain, "-N",
                    "-M", "client.test"]
            if w.rcpts > 1:
                argv += ["-r", str(w.rcpts)]
            run(self.env.ns(argv + ["127.0.0.1:%d" % PF_LOAD_PORT]),
                timeout=max(120, count / 100))
        wait_until(lambda: self.queue_files(("hold",)) >= w.messages and
                   self.queue_files(("maildrop", "incoming", "active", "deferred")) == 0,
                   max(60, w.messages / 200), 0.2, "Postfix's hold queue to fill")
        load_s = time.monotonic() - t0
        list_s = None
        if w.listing:
            t = time.monotonic()
            run(self.env.ns(["postqueue", "-c", self.etc, "-j"]), timeout=600)
            list_s = time.monotonic() - t
        # the delivering configuration: no loading listener
        self.write_config(w.conc, w.tls, w.rcpts, loading=False, port=w.port)
        run(self.env.ns(["postfix", "-c", self.etc, "reload"]))
        wait_until(lambda: not self.children("smtpd") and not self.children("cleanup"),
                   30, 0.1, "Postfix's loading processes to end")
        time.sleep(1.0)
        return {"load_s": load_s, "list_s": list_s,
                "flushes_load_per_msg": Flushes.per_message(flushes0, self.flushes.total(),
                                                            w.messages)}

    def drain(self, w):
        """drain - release the held messages and flush, then time until the sinks
        have every message and the queue is empty."""
        before = self.env.sinks_at_start = self.env.sink_counts()
        helpers0 = tree_cpu_ticks(self.env.helper_pids())
        mark = self.env.front_log_mark()
        master = self.master_pid()
        sampler = Sampler(lambda: [master])
        sampler.start()
        cpu0 = tree_cpu_ticks([master])
        flushes0 = self.flushes.total()
        t0 = time.monotonic()
        run(self.env.ns(["postsuper", "-c", self.etc, "-H", "ALL"]))
        run(self.env.ns(["postqueue", "-c", self.etc, "-f"]))
        wait_drained(self.env, before, w,
                     lambda: self.queue_files() == 0, "Postfix's queue to empty")
        t1 = time.monotonic()
        cpu1 = tree_cpu_ticks([master])
        mem = sampler.finish()
        after = self.env.sink_counts()
        fig = finish_figures(w, t1 - t0, (cpu1 - cpu0) / CLK, mem, before, after,
                             (tree_cpu_ticks(self.env.helper_pids()) - helpers0) / CLK,
                             self.env.front_counts(mark) if w.tls else None)
        fig["flushes_per_msg"] = Flushes.per_message(flushes0, self.flushes.total(), w.messages)
        return fig

    def deferred_count(self):
        text = open(os.path.join(self.dir, "maillog"), errors="replace").read()
        return text.count("status=deferred"), text.count("status=bounced")


# ---- the physical limit ----------------------------------------------------------

class Limit:
    """Limit - the like-for-like physical limit of the sinks: Postfix's
    smtp-source, with nothing else in the way, into the same two sinks at the
    same concurrency, one message per connection (as we send) or every
    connection reused for message after message (-d, as Postfix may). One
    smtp-source process is single-threaded and tops out below the sinks, so the
    sessions are spread over a few processes, half of them on each sink."""

    PROCS_MAX = 6
    MESSAGES_MIN = 20000

    def __init__(self, env, reuse):
        self.env = env
        self.reuse = reuse

    @staticmethod
    def available():
        return shutil.which("smtp-source") is not None

    def prepare(self, w):
        return {}

    def split(self, conc, messages):
        """split - (sessions, messages, sink) for each smtp-source process."""
        procs = max(1, min(conc, self.PROCS_MAX))
        if procs > 1 and procs % 2:
            procs -= 1
        sessions = [conc // procs + (1 if i < conc % procs else 0) for i in range(procs)]
        counts = [messages * n // conc for n in sessions]
        counts[0] += messages - sum(counts)
        return [(sessions[i], counts[i], SINKS[i % len(SINKS)]) for i in range(procs)]

    def drain(self, w):
        total = max(w.messages, self.MESSAGES_MIN)
        before = self.env.sink_counts()
        helpers0 = tree_cpu_ticks(self.env.helper_pids())
        argvs = []
        for sessions, count, sink in self.split(w.conc, total):
            argv = ["smtp-source", "-s", str(sessions), "-m", str(count), "-F", w.message_file,
                    "-f", SENDER, "-t", "u@" + DOMAIN, "-N", "-M", "client.test"]
            if self.reuse:
                argv.append("-d")
            argvs.append(self.env.ns(argv + ["%s:%d" % (sink, SINK_PORT)]))
        cpu0 = os.times()
        t0 = time.monotonic()
        started = [subprocess.Popen(a, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL) for a in argvs]
        failed = []
        for p in started:
            try:
                _, err = p.communicate(timeout=w.time_limit)
            except subprocess.TimeoutExpired:
                p.kill()
                _, err = p.communicate(timeout=10)
            if p.returncode != 0:
                failed.append(err.decode(errors="replace")[-200:])
        t1 = time.monotonic()
        cpu1 = os.times()
        cpu = (cpu1.children_user + cpu1.children_system -
               cpu0.children_user - cpu0.children_system)
        if failed:
            raise BenchError("smtp-source failed: %s" % failed[0])
        expect = Work(w.case, w.variant, total, w.conc, False, 1, w.message_file,
                      w.message_bytes)
        wait_drained(self.env, before, expect, lambda: True, "the sinks to count the limit")
        after = self.env.sink_counts()
        fig = finish_figures(expect, t1 - t0, cpu, {"peak_rss_kb": 0, "peak_pss_kb": 0},
                             before, after,
                             (tree_cpu_ticks(self.env.helper_pids()) - helpers0) / CLK)
        fig["messages"] = total
        return fig


# ---- our side --------------------------------------------------------------------

class Ours:
    """Ours - a fresh base directory per run, loaded through the host's own
    queueing code, then `tolvane run` with a forced poll, timed to the empty
    queue."""

    def __init__(self, env, bindir, flushes=None):
        self.env = env
        self.flushes = flushes or Flushes(bindir, env.work, "none", False)
        self.bin = bindir
        self.tolvane = os.path.join(bindir, "tolvane")
        self.tool = os.path.join(bindir, "tv_bench_tool")
        self.base = None

    def ready(self):
        return all(os.access(p, os.X_OK) for p in (self.tolvane, self.tool)) and \
            os.path.exists(os.path.join(self.bin, "tolvanee.so"))

    @staticmethod
    def set_section(text, name, values):
        """set_section - KEY: value lines in section [name] of an INI text (the
        section added at the end when it is missing)."""
        head, sep, section = text.partition("[%s]" % name)
        if not sep:
            head, sep, section = text.rstrip("\n") + "\n\n", "[%s]" % name, "\n"
        rest = ""
        m = re.search(r"^\[", section, re.M)
        if m:
            section, rest = section[:m.start()], section[m.start():]
        for key, value in values.items():
            pattern = re.compile(r"^%s\s*:.*$" % key, re.M | re.I)
            if pattern.search(section):
                section = pattern.sub("%s: %s" % (key, value), section)
            else:
                section = section.rstrip("\n") + "\n%s: %s\n" % (key, value)
        return head + sep + section + rest

    def configure(self, w):
        ini_path = os.path.join(self.base, "TOLVANE.INI")
        with open(ini_path) as f:
            text = f.read()
        if "[TolvaneE]" not in text:
            raise BenchError("TOLVANE.INI has no [TolvaneE] section")
        values = {"POLL": "3600", "MAXTHREADS": str(w.conc),
                  "SERVER_PORT": str(w.port or (TLS_PORT if w.tls else SINK_PORT)),
                  "SSLMODE": "2" if w.tls else "0",
                  "NAMESERVERS": "127.0.0.1:%d" % self.env.dns_port,
                  "HELO": "client.test", "DNS_TIMEOUT": "5", "DNS_RETRIES": "2"}
        if w.pipelining:
            values["PIPELINING"] = "1"
        text = self.set_section(text, "TolvaneE", values)
        # the destination concurrency equals the threads, as on Postfix's side
        text = self.set_section(text, "Host", {"DEST_CONCURRENCY": str(min(w.conc, 1000)),
                                               "SHUTDOWN_WAIT": "2s"})
        with open(ini_path, "w") as f:
            f.write(text)
        # the sinks are loopback exchangers, which the module refuses unless the
        # access list names them
        with open(os.path.join(self.base, "TOLVANEE.ACL"), "w") as f:
            f.write(LOOPBACK_EXCHANGERS)

    def fresh_base(self, w):
        """fresh_base - a new base directory with w's settings."""
        self.base = os.path.join(self.env.work, "ours")
        shutil.rmtree(self.base, ignore_errors=True)
        run([self.tolvane, "init", "--base", self.base, "--myname", "client.test"])
        self.configure(w)

    def load(self, w):
        """load - w's messages queued through the host's own code, domain by
        domain; the seconds and the flushes per message."""
        flushes0 = self.flushes.total()
        t0 = time.monotonic()
        first = 1
        for domain, count in w.per_domain():
            run([self.tool, "load", "--base", self.base, "--message", w.message_file,
                 "--count", str(count), "--rcpts", str(w.rcpts), "--domain", domain,
                 "--sender", SENDER, "--threads", "16" if count >= 1000 else "4",
                 "--first", str(first)],
                timeout=max(120, count / 50), env=dict(os.environ, **self.flushes.env()))
            first += count * w.rcpts
        return time.monotonic() - t0, Flushes.per_message(flushes0, self.flushes.total(),
                                                          w.messages)

    def prepare(self, w):
        self.fresh_base(w)
        load_s, flushes = self.load(w)
        out = {"load_s": load_s, "list_s": None, "scan_s": None, "page_s": None,
               "flushes_load_per_msg": flushes}
        if w.listing:
            r = run([self.tool, "scan", "--base", self.base])
            out["scan_s"] = json.loads(r.stdout)["seconds"]
            r = run([self.tool, "page", "--base", self.base, "--domain", DOMAIN,
                     "--search", "u1@"])
            pages = json.loads(r.stdout)  # the default view, a domain and a search
            out["page_s"] = max(pages[k]["page_seconds"] for k in ("all", "domain", "search"))
            t = time.monotonic()
            run([self.tolvane, "queue", "--base", self.base, "--json"], timeout=600)
            out["list_s"] = time.monotonic() - t
        return out

    def start_profile(self, w, pid):
        """start_profile - with --profile, perf samples the host over the drain;
        with --strace, strace counts its system calls (every thread) instead."""
        a = self.env.args
        tool = "strace" if a.strace else "perf"
        folder = a.strace or a.profile
        if not folder or not shutil.which(tool):
            return None
        os.makedirs(folder, exist_ok=True)
        name = "%s-c%d-%s.%s" % (tool, w.case, re.sub(r"[^a-z0-9]+", "-", w.variant),
                                 "txt" if a.strace else "data")
        out = os.path.join(os.path.abspath(folder), name)
        if a.strace:
            argv = ["strace", "-c", "-w", "-f", "-p", str(pid), "-o", out]
        else:
            argv = ["perf", "record", "-F", "499", "--call-graph", "dwarf,16384", "-p", str(pid),
                    "-o", out]
            if a.offcpu:
                argv[2:4] = ["-e", "sched:sched_switch"]
        p = self.env.procs.start("perf", argv)
        time.sleep(0.5)
        return p

    def stop_profile(self, p):
        if p is None:
            return
        try:
            os.kill(p.pid, signal.SIGINT)
            p.wait(60)
        except (OSError, subprocess.TimeoutExpired):
            pass
        self.env.procs.stop("perf")

    def queued(self):
        """queued - jobs left in the store (read-only, beside the running host)."""
        db = os.path.join(self.base, "queue", "queue.db")
        try:
            c = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=5)
            try:
                return c.execute("SELECT count(*) FROM jobs").fetchone()[0]
            finally:
                c.close()
        except sqlite3.Error:
            return -1

    def start_run(self):
        """start_run - `tolvane run` on our base, once it answers; the Popen."""
        p = self.env.procs.start("tolvane", self.env.ns([self.tolvane, "run", "--base",
                                                         self.base]),
                                 env=dict(os.environ, **self.flushes.env()))
        wait_until(lambda: p.poll() is not None or run(
            [self.tolvane, "stats", "--base", self.base], check=False,
            timeout=10).returncode == 0 and os.path.exists(
                os.path.join(self.base, "tolvane.sock")), 30, 0.1, "tolvane run")
        if p.poll() is not None:
            raise BenchError("tolvane run ended at once (status %d)" % p.returncode)
        return p

    def latency(self, w):
        """latency - case 8: one message at a time into a running host with
        POLL: 30; seconds from submit returning (and from its start) to the
        sink's arrival time of the data's end."""
        self.fresh_base(w)
        ini_path = os.path.join(self.base, "TOLVANE.INI")
        with open(ini_path) as f:
            text = f.read()
        text = re.sub(r"^POLL\s*:.*$", "POLL: 30", text, flags=re.M | re.I)
        text = re.sub(r"^SERVER_PORT\s*:.*$", "SERVER_PORT: %d" % LATENCY_PORT, text,
                      flags=re.M | re.I)
        with open(ini_path, "w") as f:
            f.write(text)
        arrivals = os.path.join(self.env.work, "latency-arrivals.txt")
        open(arrivals, "w").close()
        sink = os.path.join(os.path.dirname(os.path.abspath(__file__)), "latency_sink.py")
        self.env.procs.start("latency-sink", self.env.ns(
            [sys.executable, sink, "--out", arrivals] +
            ["%s:%d" % (a, LATENCY_PORT) for a in SINKS]))
        for a in SINKS:
            wait_until(lambda: self.env.probe(a, LATENCY_PORT), 10, 0.1, "the latency sink")
        with open(w.message_file, "rb") as f:
            message = f.read()
        p = self.start_run()
        after_return, after_start = [], []
        try:
            time.sleep(1.5)  # the start's own scan is over
            for i in range(w.messages):
                time.sleep(1.1)  # past the coalescing second of the last prompt poll
                with open(arrivals) as f:
                    seen = len(f.readlines())
                t0 = time.monotonic()
                r = subprocess.run([self.tolvane, "submit", "--base", self.base, "-f", SENDER,
                                    "lat%d@%s" % (i, DOMAIN)], input=message, timeout=30,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                t1 = time.monotonic()
                if r.returncode != 0:
                    raise BenchError("submit failed: %s" % r.stderr.decode(errors="replace"))
                lines = []

                def arrived():
                    with open(arrivals) as f:
                        lines[:] = f.readlines()[seen:]
                    return bool(lines)
                wait_until(arrived, 10, 0.001, "message %d at the sink" % i)
                t2 = float(lines[0].split()[1])
                after_return.append(max(0.0, t2 - t1) * 1000.0)
                after_start.append((t2 - t0) * 1000.0)
        finally:
            self.env.procs.stop("tolvane", wait=30)
            self.env.procs.stop("latency-sink")
        ordered = sorted(after_return)
        p90 = ordered[min(len(ordered) - 1, int(round(0.9 * (len(ordered) - 1))))]
        return {"latency_ms_median": statistics.median(after_return), "latency_ms_p90": p90,
                "latency_ms_max": ordered[-1],
                "latency_from_start_ms_median": statistics.median(after_start),
                "wall_s": sum(after_start) / 1000.0}

    def drain(self, w):
        p = self.start_run()
        try:
            time.sleep(0.5)
            before = self.env.sinks_at_start = self.env.sink_counts()
            mark = self.env.front_log_mark()
            helpers0 = tree_cpu_ticks(self.env.helper_pids())
            sampler = Sampler(lambda: [p.pid])
            sampler.start()
            perf = self.start_profile(w, p.pid)
            cpu0 = tree_cpu_ticks([p.pid])
            flushes0 = self.flushes.total()
            t0 = time.monotonic()
            run([self.tolvane, "poll", "--base", self.base])
            wait_drained(self.env, before, w, lambda: self.queued() == 0,
                         "our queue to empty", p)
            t1 = time.monotonic()
            self.stop_profile(perf)
            cpu1 = tree_cpu_ticks([p.pid])
            mem = sampler.finish()
            mem["hwm_sum_kb"] = max(mem["hwm_sum_kb"], proc_status_kb(p.pid, "VmHWM"))
            after = self.env.sink_counts()
            fig = finish_figures(w, t1 - t0, (cpu1 - cpu0) / CLK, mem, before, after,
                                 (tree_cpu_ticks(self.env.helper_pids()) - helpers0) / CLK,
                                 self.env.front_counts(mark) if w.tls else None)
            fig["flushes_per_msg"] = Flushes.per_message(flushes0, self.flushes.total(),
                                                         w.messages)
            return fig
        finally:
            self.env.procs.stop("tolvane", wait=90)

    def slow_beside_fast(self, w, fast_log, slow_log):
        """slow_beside_fast - case 10: half of w.messages for slow.test queued
        first, the other half for fast.test after them, MAXTHREADS w.conc; the
        seconds from the start of `tolvane run` until the fast sink has every
        fast message, and how many of the slow had arrived by then."""
        self.fresh_base(w)
        self.load(w)
        fast0, slow0 = sink_log_counts(fast_log)[1], sink_log_counts(slow_log)[1]
        # timed from the start of the host, whose first scan hands out the jobs
        t0 = time.monotonic()
        self.start_run()
        try:
            run([self.tolvane, "poll", "--base", self.base])
            fast = w.messages // 2
            wait_until(lambda: sink_log_counts(fast_log)[1] - fast0 >= fast, 60, 0.02,
                       "fast.test's messages at their sink")
            return {"fast_s": time.monotonic() - t0,
                    "slow_done": sink_log_counts(slow_log)[1] - slow0,
                    "wall_s": time.monotonic() - t0}
        finally:
            self.env.procs.stop("tolvane", wait=30)


class Poll(Ours):
    """Poll - our scheduler's walk over a large queue of which only a few jobs
    are due (the rest tried once and waiting an hour for their retry)."""

    DUE = 100

    def prepare(self, w):
        out = Ours.prepare(self, w)
        r = run([self.tool, "defer", "--base", self.base, "--keep", str(self.DUE)],
                timeout=max(120, w.messages / 50))
        out["defer_s"] = json.loads(r.stdout)["seconds"]
        return out

    def drain(self, w):
        r = run([self.tool, "scan", "--base", self.base], timeout=600)
        res = json.loads(r.stdout)
        if res["never_tried"] + res["retry_due"] != self.DUE:
            raise BenchError("the walk found %d due jobs, not %d" % (
                res["never_tried"] + res["retry_due"], self.DUE))
        return {"poll_s": res["again_seconds"], "poll_sweep_s": res["seconds"]}


def wait_drained(env, before, w, queue_empty, what, proc=None):
    """wait_drained - until the sinks counted w's transactions (at least one per
    message) and queue_empty() holds; bounded by the work's time limit."""
    limit = w.time_limit
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise BenchError("the delivering process ended (status %d)" % proc.returncode)
        now = env.sink_counts()
        got = sum(now[a][1] - before[a][1] for a in now)
        if got >= w.messages and queue_empty():
            return
        time.sleep(0.02 if w.messages <= 20000 else 0.1)
    now = env.sink_counts()
    got = sum(now[a][1] - before[a][1] for a in now)
    raise BenchError("timed out after %.0fs waiting for %s (%d transactions at the sinks)"
                     % (limit, what, got))


def finish_figures(w, wall, cpu, mem, before, after, helper_cpu, fronts=None):
    """finish_figures - the figures of one drain; fronts as front_counts gives them
    (the connections are then counted at the fronts, not at the sinks)."""
    per = {a: after[a][1] - before[a][1] for a in after}
    total = sum(per.values())
    sessions = sum(after[a][0] - before[a][0] for a in after)
    if fronts:
        sessions = fronts[0]
    fig = {"wall_s": wall, "msg_per_s": w.messages / wall,
           "sessions_per_1000": sessions * 1000.0 / w.messages,
           "mb_per_s": w.messages * w.message_bytes / 1e6 / wall,
           "cpu_s": cpu, "cpu_s_per_1000": cpu * 1000.0 / w.messages,
           "transactions": total, "transactions_per_server": "/".join(
               str(per.get(a, "-")) for a in SINKS),
           "peers_cpu_s": helper_cpu, "wall_per_job_ms": wall * 1000.0 / w.messages,
           "cpu_ms_per_job": cpu * 1000.0 / w.messages}
    if fronts:
        fig["tls_per_1000"] = fronts[1] * 1000.0 / w.messages
        fig["tls_resumed_per_1000"] = fronts[2] * 1000.0 / w.messages
    fig.update(mem)
    return fig


# ---- the work --------------------------------------------------------------------

class Work:
    """Work - one unit of work run by both systems."""

    def __init__(self, case, variant, messages, conc, tls, rcpts, message_file,
                 message_bytes, listing=False):
        self.case, self.variant = case, variant
        self.messages, self.conc, self.tls, self.rcpts = messages, conc, tls, rcpts
        self.message_file, self.message_bytes = message_file, message_bytes
        self.listing = listing
        self.time_limit = max(60.0, messages / 100.0, messages * message_bytes / 20e6)
        self.port = None         # the sinks' port, when not that of the case's TLS
        self.domains = [DOMAIN]  # the recipient domains, the messages spread evenly
        self.pipelining = False  # ours with PIPELINING: 1

    def per_domain(self):
        """per_domain - (domain, messages) for each recipient domain."""
        n = len(self.domains)
        return [(d, self.messages // n + (1 if i < self.messages % n else 0))
                for i, d in enumerate(self.domains)]


def write_message(path, size):
    """write_message - a plain text message of about size bytes (lines of 75)."""
    head = ("From: Bench Sender <%s>\nTo: <u@%s>\nSubject: benchmark message\n"
            "Message-ID: <bench.%d@client.test>\nDate: %s\n\n"
            % (SENDER, DOMAIN, size, time.strftime("%a, %d %b %Y %H:%M:%S +0000",
                                                   time.gmtime())))
    line = "x" * 75 + "\n"
    body_lines = max(1, -(-(size - len(head)) // len(line)))
    with open(path, "w") as f:
        f.write(head)
        f.write(line * body_lines)
    return os.path.getsize(path)


FIELDS = ["case", "variant", "system", "rep", "messages", "recipients", "message_bytes",
          "conc", "tls", "wall_s", "msg_per_s", "mb_per_s", "cpu_s", "cpu_s_per_1000",
          "peak_rss_kb", "peak_pss_kb", "hwm_sum_kb", "max_procs", "transactions",
          "transactions_per_server", "sessions_per_1000", "tls_per_1000", "poll_s", "poll_sweep_s",
          "tls_resumed_per_1000", "peers_cpu_s", "wall_per_job_ms", "cpu_ms_per_job", "load_s",
          "scan_s", "list_s", "page_s", "latency_ms", "latency_p90_ms", "ack_ms",
          "latency_ms_median", "latency_ms_p90", "latency_ms_max", "latency_from_start_ms_median",
          "flushes_load_per_msg", "flushes_per_msg", "fast_s", "slow_done", "load1", "status"]


class Bench:
    def __init__(self, args):
        self.args = args
        self.out = os.path.abspath(args.out)
        self.work = os.path.join(self.out, "work")
        self.logs = os.path.join(self.out, "logs")
        for d in (self.out, self.work, self.logs):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.out, 0o755)
        os.chmod(self.work, 0o755)
        self.procs = Procs(self.logs)
        self.env = Env(args, self.work, self.procs)
        count = not args.smoke  # the preload library is not built with the sanitizers
        self.flushes_ours = Flushes(args.bin, self.work, "ours", count)
        self.flushes_postfix = Flushes(args.bin, self.work, "postfix", count)
        self.ours = Ours(self.env, os.path.abspath(args.bin), self.flushes_ours)
        self.poll = Poll(self.env, os.path.abspath(args.bin))
        self.before = Ours(self.env, os.path.abspath(args.before)) if args.before else None
        self.postfix = None
        self.limits = {}
        self.rows = []
        self.raw = []
        self.failed = 0
        self.csv_path = os.path.join(self.out, "results.csv")

    def record(self, w, system, rep, fig, prep, status="ok"):
        row = {"case": w.case, "variant": w.variant, "system": system, "rep": rep,
               "messages": w.messages, "recipients": w.rcpts, "message_bytes": w.message_bytes,
               "conc": w.conc, "tls": int(w.tls), "status": status}
        row.update({k: v for k, v in (prep or {}).items()})
        row.update(fig or {})
        # the machine's load when the run ended: others' work disturbs a run
        row["load1"] = round(os.getloadavg()[0], 1)
        self.rows.append(row)
        with open(self.csv_path, "w", newline="") as f:
            wr = csv.DictWriter(f, FIELDS, extrasaction="ignore")
            wr.writeheader()
            for r in self.rows:
                wr.writerow({k: fmt(r.get(k)) for k in FIELDS})
        if fig and "poll_s" in fig:
            log("  %-8s %-10s rep %d: poll %.4f s, first poll with the sweep %.4f s"
                % (system, w.variant, rep, fig["poll_s"], fig["poll_sweep_s"]))
        elif fig and w.case == 10:
            log("  %-8s %-10s rep %d: fast.test's %d messages in %.2f s, %d of slow.test's "
                "meanwhile  load %.1f" % (system, w.variant, rep, w.messages // 2, fig["fast_s"],
                                          fig["slow_done"], row["load1"]))
        elif fig and w.case == 8:
            log("  %-8s %-10s rep %d: submit to sink %.1f ms median, %.1f ms p90, %.1f ms max "
                "(%.1f ms median from the start of submit)"
                % (system, w.variant, rep, fig["latency_ms_median"], fig["latency_ms_p90"],
                   fig["latency_ms_max"], fig["latency_from_start_ms_median"]))
        elif fig:
            log("  %-8s %-10s rep %d: %7.0f msg/s  %6.2f MB/s  cpu %.2fs  rss %.1f MB  "
                "(%s transactions)  flushes/msg %s  load %.1f"
                % (system, w.variant, rep, fig["msg_per_s"], fig["mb_per_s"], fig["cpu_s"],
                   fig["peak_rss_kb"] / 1024.0, fig["transactions_per_server"],
                   fmt(fig.get("flushes_per_msg")), row["load1"]))

    def one(self, system, w, rep):
        side = {"ours": self.poll if w.case == 6 else self.ours, "before": self.before,
                "postfix": self.postfix}.get(system) or self.limits[system]
        try:
            prep = side.prepare(w)
            self.env.sinks_at_start = None
            fig = side.drain(w)
            if system == "postfix":
                self.postfix.stop()
            if not w.tls and self.env.sinks_at_start:
                # a sink counts a session when it ends: count them once the side
                # has closed the connections it kept for reuse
                time.sleep(0.2)
                now, then = self.env.sink_counts(), self.env.sinks_at_start
                fig["sessions_per_1000"] = sum(now[a][0] - then[a][0] for a in now) * 1000.0 \
                    / w.messages
            self.record(w, system, rep, fig, prep)
        except (BenchError, subprocess.TimeoutExpired, OSError) as e:
            self.failed += 1
            log("  %s %s rep %d FAILED: %s" % (system, w.variant, rep, e))
            self.record(w, system, rep, None, None, "failed: %s" % str(e)[:200])
        finally:
            if system == "postfix":
                self.postfix.stop()

    def latency_run(self, w, rep):
        try:
            self.record(w, "ours", rep, self.ours.latency(w), None)
        except (BenchError, subprocess.TimeoutExpired, OSError) as e:
            self.failed += 1
            log("  ours %s rep %d FAILED: %s" % (w.variant, rep, e))
            self.record(w, "ours", rep, None, None, "failed: %s" % str(e)[:200])

    def pairs(self, w):
        systems = (["ours"] if self.with_ours else []) + (["before"] if self.before else []) + \
            (["postfix"] if self.postfix else [])
        if w.case == 1:
            systems += list(self.limits)
        for rep in range(1, self.args.reps + 1):
            for s in systems:
                self.one(s, w, rep)
                time.sleep(1.0)

    def rawcopy(self, w, rep):
        servers = ",".join("%s:%d" % (a, SINK_PORT) for a in SINKS)
        r = run(self.env.ns([self.ours.tool, "rawcopy", "--message", w.message_file,
                             "--servers", servers, "--count", str(w.messages),
                             "--conc", str(w.conc), "--domain", DOMAIN, "--sender", SENDER]),
                timeout=600)
        res = json.loads(r.stdout)
        fig = {"wall_s": res["seconds"], "msg_per_s": w.messages / res["seconds"],
               "mb_per_s": res["mb_per_s"], "cpu_s": None, "cpu_s_per_1000": None,
               "peak_rss_kb": 0, "transactions": w.messages,
               "transactions_per_server": "-"}
        self.rows.append(dict({"case": w.case, "variant": w.variant, "system": "raw",
                               "rep": rep, "messages": w.messages, "recipients": 1,
                               "message_bytes": w.message_bytes, "conc": w.conc, "tls": 0,
                               "load1": round(os.getloadavg()[0], 1), "status": "ok"}, **fig))
        log("  raw copy rep %d: %.1f MB/s" % (rep, res["mb_per_s"]))

    def main(self):
        a = self.args
        cases = [int(c) for c in a.cases.split(",") if c]
        self.with_ours = "ours" in a.systems
        if not os.access(self.ours.tool, os.X_OK) or (self.with_ours and not self.ours.ready()):
            raise BenchError("our binaries are missing in %s (tolvane, tolvanee.so, "
                             "tv_bench_tool)" % a.bin)
        if "postfix" in a.systems:
            if os.geteuid() != 0 or not shutil.which("postfix"):
                log("Postfix side skipped: needs root and postfix")
            else:
                self.postfix = True
        if "limit" in a.systems:
            if Limit.available():
                self.limits = {"limit": Limit(self.env, False),
                               "limit-reuse": Limit(self.env, True)}
            else:
                log("physical limit skipped: needs smtp-source")
        try:
            self.env.up(want_tls=2 in cases, want_sinks=any(c != 8 for c in cases))
            if self.postfix:
                self.postfix = Postfix(self.env, self.flushes_postfix)
            self.cases(cases)
        finally:
            if isinstance(self.postfix, Postfix):
                self.postfix.stop()
            self.env.down()
        summary = summarize(self.rows, self.postfix is not None)
        write_summary(self.out, summary, self.rows, self.env, a)
        if not a.smoke and shutil.which("gnuplot"):
            plot(self.out, self.rows)
        if a.smoke:
            with open(self.csv_path) as f:
                done = [r for r in csv.DictReader(f) if r["status"] == "ok" and r["system"] == "ours"]
            if not done:
                log("smoke: results.csv holds no completed run")
                return 1
            log("smoke: results.csv holds %d completed run(s); no figure is judged" % len(done))
        return 1 if self.failed else 0

    def cases(self, cases):
        a = self.args
        m2k = os.path.join(self.work, "msg-2k.txt")
        b2k = write_message(m2k, 2048)
        for case in cases:
            if case in (1, 2):
                tls = case == 2
                for conc in a.concurrency:
                    w = Work(case, "%s c%d" % ("tls" if tls else "plain", conc), a.messages,
                             conc, tls, 1, m2k, b2k)
                    log("case %d: %d messages, %s, concurrency %d" % (
                        case, a.messages, "STARTTLS" if tls else "plain", conc))
                    self.pairs(w)
            elif case == 3:
                m10 = os.path.join(self.work, "msg-10m.txt")
                b10 = write_message(m10, 10 * 1024 * 1024)
                w = Work(3, "10MiB c10", a.big_messages, 10, False, 1, m10, b10)
                log("case 3: %d messages of %d bytes, concurrency 10" % (w.messages, b10))
                for rep in range(1, a.reps + 1):
                    self.rawcopy(w, rep)
                    if self.with_ours:
                        self.one("ours", w, rep)
                    if self.before:
                        self.one("before", w, rep)
                    if self.postfix:
                        self.one("postfix", w, rep)
            elif case == 4:
                for n in a.growth:
                    w = Work(4, "jobs %d" % n, n, 10, False, 1, m2k, b2k, listing=True)
                    log("case 4: queue and drain %d jobs, concurrency 10" % n)
                    self.pairs(w)
            elif case == 5:
                w = Work(5, "1000 rcpts", 1, 10, False, a.recipients, m2k, b2k)
                log("case 5: one message to %d recipients" % a.recipients)
                self.pairs(w)
            elif case == 6 and self.with_ours:
                n = max(a.growth)
                w = Work(6, "%dk, %d due" % (n // 1000, Poll.DUE), n, 10, False, 1, m2k, b2k)
                log("case 6: a poll of %d queued jobs, %d of them due (ours)" % (n, Poll.DUE))
                for rep in range(1, a.reps + 1):
                    self.one("ours", w, rep)
            elif case == 7:
                submission_bench.run_case(self, sys.modules[__name__])
            elif case == 8 and self.with_ours:
                w = Work(8, "light load", a.latency_messages, 1, False, 1, m2k, b2k)
                log("case 8: %d messages one at a time, POLL 30" % w.messages)
                for rep in range(1, a.reps + 1):
                    self.latency_run(w, rep)
            elif case == 9:
                self.wan_case(m2k, b2k)
            elif case == 10 and self.with_ours:
                self.slow_case(m2k, b2k)

    def wan_case(self, m2k, b2k):
        """wan_case - case 9, with the sinks that answer after the delay in place
        of the smtp-sinks' counters while it runs."""
        a = self.args
        kept = self.env.sink_logs
        for pipelining in (True, False):
            name = "wan-sink-%s" % ("pipe" if pipelining else "nopipe")
            log_path = self.env.start_delay_sink(
                name, ["%s:%d" % (x, WAN_PORT) for x in SINKS], a.wan_delay_ms, pipelining)
            # one process serves both addresses: its counters stand for the first
            self.env.sink_logs = {SINKS[0]: log_path}
            try:
                for conc in a.wan_concurrency:
                    w = Work(9, "wan c%d %s" % (conc, "pipe" if pipelining else "no-pipe"),
                             a.wan_messages.get(conc, 10000), conc, False, 1, m2k, b2k)
                    w.port, w.domains, w.pipelining = WAN_PORT, WAN_DOMAINS, True
                    log("case 9: %d messages to %d domains, replies after %d ms, PIPELINING "
                        "%s, concurrency %d" % (w.messages, len(w.domains), a.wan_delay_ms,
                                                "offered" if pipelining else "not offered",
                                                conc))
                    self.pairs(w)
            finally:
                self.env.sink_logs = kept
                self.procs.stop(name)

    def slow_case(self, m2k, b2k):
        """slow_case - case 10 (ours only), a slow and a fast sink of their own."""
        slow_log = self.env.start_delay_sink("slow-sink", ["%s:%d" % (SLOW_ADDR, SLOW_PORT)],
                                             5000, True)
        fast_log = self.env.start_delay_sink("fast-sink", ["%s:%d" % (FAST_ADDR, SLOW_PORT)],
                                             0, True)
        try:
            w = Work(10, "slow+fast t10", 200, 10, False, 1, m2k, b2k)
            w.port, w.domains = SLOW_PORT, ["slow.test", "fast.test"]
            log("case 10: 100 messages for a destination answering after 5 s queued before "
                "100 for one answering at once, MAXTHREADS 10")
            for rep in range(1, self.args.reps + 1):
                try:
                    self.record(w, "ours", rep, self.ours.slow_beside_fast(w, fast_log, slow_log),
                                None)
                except (BenchError, subprocess.TimeoutExpired, OSError) as e:
                    self.failed += 1
                    log("  ours %s rep %d FAILED: %s" % (w.variant, rep, e))
                    self.record(w, "ours", rep, None, None, "failed: %s" % str(e)[:200])
        finally:
            self.procs.stop("slow-sink")
            self.procs.stop("fast-sink")


def fmt(v):
    if v is None:
        return ""
    if isinstance(v, float):
        return "%.4f" % v
    return v


# ---- the table -------------------------------------------------------------------

def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


LIMITS = {"limit": "limit, 1 msg/conn", "limit-reuse": "limit, conn reuse"}


def summarize(rows, with_postfix):
    """summarize - one line per case, variant and figure: the medians of both
    systems, the ratios pair by pair (rep i of ours against rep i of Postfix),
    their median, the target and whether it is met. Throughput also as a
    fraction of each physical limit measured beside it (rep by rep)."""
    ok = [r for r in rows if r.get("status") == "ok"]
    out = []
    variants = []
    for r in ok:
        if (r["case"], r["variant"]) not in variants:
            variants.append((r["case"], r["variant"]))

    def series(case, variant, system, key):
        rs = sorted((r for r in ok if r["case"] == case and r["variant"] == variant
                     and r["system"] == system), key=lambda r: r["rep"])
        return {r["rep"]: r.get(key) for r in rs}

    def judged(value, target, better):
        if target is None or value is None:
            return ""
        return "yes" if (value >= target if better == "higher" else value <= target) else "NO"

    def target_text(target, better):
        if target is None:
            return ""
        return "%s%.2f" % (">=" if better == "higher" else "<=", target)

    def line(case, variant, metric, unit, key, target=None, better="higher", scale=1.0,
             other="postfix"):
        a = series(case, variant, "ours", key)
        b = series(case, variant, other, key)
        ratios = [a[k] / b[k] for k in sorted(a) if k in b and a[k] is not None and b[k]]
        ma, mb = med(a.values()), med(b.values())
        mr = med(ratios)
        mbefore = med(series(case, variant, "before", key).values())
        out.append({"case": case, "variant": variant, "metric": metric, "unit": unit,
                    "ours": ma * scale if ma is not None else None,
                    "before": mbefore * scale if mbefore is not None else None,
                    ("postfix" if other == "postfix" else "limit"):
                        mb * scale if mb is not None else None,
                    "ratio_pairs": " ".join("%.2f" % x for x in ratios),
                    "ratio": mr, "vs": other, "target": target_text(target, better),
                    "met": judged(mr, target, better)})

    def fractions(case, variant, limit, target=None):
        """fractions - ours and Postfix as a fraction of one limit, rep by rep."""
        lim = series(case, variant, limit, "msg_per_s")
        if not lim:
            return
        mine = series(case, variant, "ours", "msg_per_s")
        theirs = series(case, variant, "postfix", "msg_per_s")
        fa = [mine[k] / lim[k] for k in sorted(mine) if k in lim and mine[k] and lim[k]]
        fb = [theirs[k] / lim[k] for k in sorted(theirs) if k in lim and theirs[k] and lim[k]]
        earlier = series(case, variant, "before", "msg_per_s")
        fe = [earlier[k] / lim[k] for k in sorted(earlier) if k in lim and earlier[k] and lim[k]]
        out.append({"case": case, "variant": variant, "metric": "throughput / " + LIMITS[limit],
                    "unit": "frac", "ours": med(fa), "postfix": med(fb), "before": med(fe),
                    "limit": med(lim.values()), "ratio_pairs": " ".join("%.2f" % x for x in fa),
                    "ratio": med(fa), "vs": limit, "target": target_text(target, "higher"),
                    "met": judged(med(fa), target, "higher")})

    def absolute(case, variant, metric, unit, key, target, scale):
        """absolute - ours against a fixed bound (lower is better)."""
        v = med(series(case, variant, "ours", key).values())
        v = v * scale if v is not None else None
        out.append({"case": case, "variant": variant, "metric": metric, "unit": unit,
                    "ours": v, "ratio_pairs": "", "ratio": None, "vs": "",
                    "target": "<%g" % target,
                    "met": "" if v is None else ("yes" if v < target else "NO")})

    mb = 1 / 1024.0
    for case, variant in variants:
        if case in (1, 2):
            line(case, variant, "throughput", "msg/s", "msg_per_s", 2.0 if case == 1 else 1.0)
            for limit in LIMITS:
                fractions(case, variant, limit, 0.6 if limit == "limit" else None)
            line(case, variant, "CPU per 1000 msgs", "s", "cpu_s_per_1000")
            line(case, variant, "connections per 1000 msgs", "", "sessions_per_1000")
            if case == 2:
                line(case, variant, "TLS handshakes per 1000", "", "tls_per_1000")
                line(case, variant, "  of them resumed", "", "tls_resumed_per_1000")
            line(case, variant, "flushes per msg, queueing", "", "flushes_load_per_msg")
            line(case, variant, "flushes per msg, delivery", "", "flushes_per_msg")
            line(case, variant, "peak RSS (sum)", "MB", "peak_rss_kb", None, "lower", mb)
            line(case, variant, "peak PSS (sum)", "MB", "peak_pss_kb", 0.25, "lower", mb)
        elif case == 9:
            target = 1.5 if variant.startswith("wan c500") else \
                0.8 if variant == "wan c100 pipe" else None
            line(case, variant, "throughput", "msg/s", "msg_per_s", target)
            line(case, variant, "CPU per 1000 msgs", "s", "cpu_s_per_1000")
            line(case, variant, "connections per 1000 msgs", "", "sessions_per_1000")
            line(case, variant, "flushes per msg, queueing", "", "flushes_load_per_msg")
            line(case, variant, "flushes per msg, delivery", "", "flushes_per_msg")
            line(case, variant, "peak PSS (sum)", "MB", "peak_pss_kb", None, "lower", mb)
        elif case == 10:
            absolute(case, variant, "fast domain's 100 delivered", "s", "fast_s", 10, 1)
            line(case, variant, "slow domain's delivered by then", "", "slow_done")
        elif case == 3:
            line(case, variant, "data rate vs raw copy", "MB/s", "mb_per_s", 0.9, other="raw")
            line(case, variant, "data rate vs Postfix", "MB/s", "mb_per_s")
            line(case, variant, "peak RSS (sum)", "MB", "peak_rss_kb", None, "lower", mb)
            line(case, variant, "peak PSS (sum)", "MB", "peak_pss_kb", 0.25, "lower", mb)
        elif case == 4:
            line(case, variant, "per-job wall time", "ms", "wall_per_job_ms")
            line(case, variant, "CPU per job", "ms", "cpu_ms_per_job")
            line(case, variant, "queue listing", "s", "list_s")
            line(case, variant, "scheduler walk (ours)", "s", "scan_s")
            line(case, variant, "console queue page (ours)", "s", "page_s")
            line(case, variant, "peak RSS (sum)", "MB", "peak_rss_kb", None, "lower", mb)
            line(case, variant, "peak PSS (sum)", "MB", "peak_pss_kb", 0.25, "lower", mb)
            if variant == "jobs 100000":
                absolute(case, variant, "peak PSS at 100k jobs", "MB", "peak_pss_kb", 64, mb)
                absolute(case, variant, "console queue page at 100k jobs", "s", "page_s", 1.0, 1)
        elif case == 5:
            line(case, variant, "delivery time", "s", "wall_s")
            line(case, variant, "transactions", "", "transactions")
        elif case == 6:
            absolute(case, variant, "one poll", "s", "poll_s", 0.020, 1.0)
            line(case, variant, "first poll, with the sweep", "s", "poll_sweep_s")
        elif case == 7:
            submission_bench.summary_lines(line, variant)
        elif case == 8:
            absolute(case, variant, "submit to sink, median", "ms", "latency_ms_median", 50, 1)
            absolute(case, variant, "submit to sink, 90th pct", "ms", "latency_ms_p90", 100, 1)
            absolute(case, variant, "submit to sink, max", "ms", "latency_ms_max", 1000, 1)
    # growth: per-job cost at the largest size against the smallest
    sizes = sorted({r["messages"] for r in ok if r["case"] == 4})
    if len(sizes) >= 2:
        for system in ["ours"] + (["postfix"] if with_postfix else []):
            small = med(r["wall_per_job_ms"] for r in ok if r["case"] == 4 and
                        r["system"] == system and r["messages"] == sizes[0])
            big = med(r["wall_per_job_ms"] for r in ok if r["case"] == 4 and
                      r["system"] == system and r["messages"] == sizes[-1])
            if small and big:
                g = big / small
                out.append({"case": 4, "variant": "%d vs %d" % (sizes[-1], sizes[0]),
                            "metric": "per-job cost growth (%s)" % system, "unit": "x",
                            "ours" if system == "ours" else "postfix": g, "ratio": g,
                            "ratio_pairs": "", "vs": "", "met": ("yes" if g <= 1.25 else "NO")
                            if system == "ours" else "",
                            "target": "<=1.25" if system == "ours" else ""})
    return out


def file_system(path):
    """file_system - 'TYPE on SOURCE (OPTIONS)' of the mount that holds path."""
    try:
        r = subprocess.run(["findmnt", "-n", "-T", path, "-o", "FSTYPE,SOURCE,OPTIONS"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
        kind, source, options = r.stdout.decode().split()
        return "%s on %s (%s)" % (kind, source, options)
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return "unknown"


def write_summary(outdir, summary, rows, env, args):
    cols = ["case", "variant", "metric", "unit", "ours", "before", "postfix", "limit", "ratio_pairs",
            "ratio", "target", "met"]
    with open(os.path.join(outdir, "summary.csv"), "w", newline="") as f:
        wr = csv.DictWriter(f, cols, extrasaction="ignore")
        wr.writeheader()
        for s in summary:
            wr.writerow({k: fmt(s.get(k)) for k in cols})

    def num(v):
        if v is None or v == "":
            return "-"
        if isinstance(v, float):
            return "%.3f" % v if abs(v) < 10 else "%.0f" % v
        return str(v)

    lines = ["Benchmark: ours against Postfix %s, %d reps (A B A B), medians; ratio = ours / other"
             % (postfix_version(), args.reps),
             "Machine: %d CPUs; routing: %s" % (
                 os.cpu_count(), "private netns, real MX lookups for both (dnsmasq 127.0.0.1:53)"
                 if env.netns or env.dns_port == 53 else
                 "machine loopback; ours MX lookups on 127.0.0.1:30053, Postfix transport map"),
             "Queues of both sides in %s: %s" % (env.work, file_system(env.work)),
             "Memory: peak RSS and peak PSS (/proc/PID/smaps_rollup), each summed over the "
             "processes of one side; limit = the sinks' physical limit (smtp-source) or the "
             "raw copy",
             ""]
    with_before = any(x.get("before") is not None for x in summary)
    fmt_line = "%-4s %-12s %-31s %-5s %9s " + ("%9s " if with_before else "%s") + \
        "%9s %9s %-15s %6s %-10s %s"
    head = fmt_line % ("case", "variant", "metric", "unit", "ours",
                       "before" if with_before else "", "postfix", "limit", "pairs",
                       "ratio", "target", "met")
    lines.append(head)
    lines.append("-" * len(head))
    for s in summary:
        lines.append(fmt_line % (
            s["case"], s["variant"], s["metric"], s["unit"], num(s.get("ours")),
            num(s.get("before")) if with_before else "",
            num(s.get("postfix")), num(s.get("limit")), s.get("ratio_pairs", ""),
            num(s.get("ratio")), s.get("target", ""), s.get("met", "")))
    loads = {}
    for r in rows:
        if r.get("load1") is not None:
            loads.setdefault((r["case"], r["variant"]), []).append(r["load1"])
    if loads:
        lines.append("")
        lines.append("Load average (1 min) at the end of each run, lowest-highest:")
        lines.append("  " + "; ".join("%s %s %.0f-%.0f" % (c, v, min(x), max(x))
                                      for (c, v), x in loads.items()))
    failed = [r for r in rows if r.get("status") != "ok"]
    for r in failed:
        lines.append("run failed: case %s %s %s rep %s: %s" % (r["case"], r["variant"],
                                                               r["system"], r["rep"],
                                                               r["status"]))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(outdir, "summary.txt"), "w") as f:
        f.write(text)
    sys.stdout.write(text)


def postfix_version():
    try:
        r = subprocess.run(["postconf", "-d", "-h", "mail_version"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=10)
        return r.stdout.decode().strip()
    except (OSError, subprocess.TimeoutExpired):
        return "?"


def plot(outdir, rows):
    """plot - bench.png: throughput, memory, data rate and growth (gnuplot)."""
    ok = [r for r in rows if r.get("status") == "ok"]
    data = os.path.join(outdir, "work", "plot")
    os.makedirs(data, exist_ok=True)

    def medof(case, variant, system, key):
        return med(r.get(key) for r in ok if r["case"] == case and r["variant"] == variant
                   and r["system"] == system) or 0

    tp = [(c, v) for c, v in dict.fromkeys((r["case"], r["variant"]) for r in ok
                                           if r["case"] in (1, 2))]
    with open(os.path.join(data, "tp.dat"), "w") as f:
        for c, v in tp:
            f.write('"%s" %f %f %f %f %f %f\n' % (v, medof(c, v, "ours", "msg_per_s"),
                                                  medof(c, v, "postfix", "msg_per_s"),
                                                  medof(c, v, "limit", "msg_per_s"),
                                                  medof(c, v, "ours", "peak_pss_kb") / 1024,
                                                  medof(c, v, "postfix", "peak_pss_kb") / 1024,
                                                  medof(c, v, "before", "msg_per_s")))
    dr = [v for c, v in dict.fromkeys((r["case"], r["variant"]) for r in ok if r["case"] == 3)]
    with open(os.path.join(data, "dr.dat"), "w") as f:
        for v in dr:
            f.write('"%s" %f %f %f\n' % (v, medof(3, v, "ours", "mb_per_s"),
                                         medof(3, v, "postfix", "mb_per_s"),
                                         medof(3, v, "raw", "mb_per_s")))
    sizes = sorted({r["messages"] for r in ok if r["case"] == 4})
    with open(os.path.join(data, "gr.dat"), "w") as f:
        for n in sizes:
            v = "jobs %d" % n
            f.write("%d %f %f\n" % (n, medof(4, v, "ours", "wall_per_job_ms"),
                                    medof(4, v, "postfix", "wall_per_job_ms")))
    panels = []
    if tp:
        before = ', "" using 7 title "ours before"' if any(
            r["system"] == "before" for r in ok) else ""
        panels.append('set title "throughput, 2 KB messages"\nset ylabel "msg/s"\n'
                      'plot "%(d)s/tp.dat" using 2:xtic(1) title "ours"' + before +
                      ', "" using 3 title "Postfix", "" using 4 title "limit, 1 msg/conn"')
        panels.append('set title "peak PSS summed over processes"\nset ylabel "MB"\n'
                      'plot "%(d)s/tp.dat" using 5:xtic(1) title "ours", "" using 6 title "Postfix"')
    if dr:
        panels.append('set title "data rate, 10 MiB messages"\nset ylabel "MB/s"\n'
                      'plot "%(d)s/dr.dat" using 2:xtic(1) title "ours", "" using 3 title "Postfix",'
                      ' "" using 4 title "raw copy"')
    if sizes:
        panels.append('set style data linespoints\nset title "growth: wall time per job"\n'
                      'set ylabel "ms per job"\nset xlabel "jobs queued"\nset logscale x\n'
                      'set xrange [*:*]\nset xtics auto\n'
                      'plot "%(d)s/gr.dat" using 1:2 title "ours" lw 2, "" using 1:3 title "Postfix" lw 2')
    if not panels:
        return
    cols = 2 if len(panels) > 1 else 1
    rows_n = (len(panels) + cols - 1) // cols
    script = ('set terminal pngcairo size %d,%d font ",10"\nset output "%%(out)s/bench.png"\n'
              'set multiplot layout %d,%d title "ours against Postfix (medians)"\n'
              'set style data histograms\nset style histogram clustered gap 1\n'
              'set style fill solid 0.8 border -1\nset boxwidth 0.9\nset grid ytics\n'
              'set key top left\nset yrange [0:*]\n' % (700 * cols, 500 * rows_n, rows_n, cols)
              + "\n".join(panels) + "\nunset multiplot\n") % {"out": outdir, "d": data}
    with open(os.path.join(data, "bench.gp"), "w") as f:
        f.write(script)
    r = subprocess.run(["gnuplot", os.path.join(data, "bench.gp")], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=60)
    if r.returncode != 0:
        log("gnuplot failed: %s" % r.stdout.decode(errors="replace")[-400:])
    else:
        log("plot: %s/bench.png" % outdir)


def main():
    ap = argparse.ArgumentParser(description="ours against Postfix on loopback")
    ap.add_argument("--bin", required=True, help="the build's bin directory")
    ap.add_argument("--out", help="output directory (default: BIN/../bench)")
    ap.add_argument("--cases", default="1,2,3,4,5,6,7,8,9,10")
    ap.add_argument("--reps", type=int, default=2)
    ap.add_argument("--messages", type=int, default=5000)
    ap.add_argument("--concurrency", default="10,50")
    ap.add_argument("--big-messages", type=int, default=20)
    ap.add_argument("--growth", default="1000,10000,100000")
    ap.add_argument("--recipients", type=int, default=1000)
    ap.add_argument("--latency-messages", type=int, default=20,
                    help="case 8: messages submitted one at a time")
    ap.add_argument("--wan-concurrency", default="100,500",
                    help="case 9: our threads and Postfix's processes")
    ap.add_argument("--wan-messages", default="100:12000,500:30000",
                    help="case 9: CONCURRENCY:MESSAGES, enough for 10 s of the faster side")
    ap.add_argument("--wan-delay-ms", type=int, default=25,
                    help="case 9: the sinks' delay before every answer")
    ap.add_argument("--systems", default="ours,postfix,limit",
                    help="which sides run: ours, postfix, limit (the sinks' physical limit "
                    "by smtp-source, with the plain throughput case)")
    ap.add_argument("--no-postfix", action="store_true", help="the same as --systems ours")
    ap.add_argument("--before", metavar="BIN",
                    help="an earlier build's bin directory, run as a third side ('before') "
                    "in the same pairs (A B C A B C), for a before-and-after table under "
                    "the same load")
    ap.add_argument("--no-netns", action="store_true")
    ap.add_argument("--profile", metavar="DIR",
                    help="record a perf profile of our host over each drain into DIR")
    ap.add_argument("--offcpu", action="store_true",
                    help="with --profile: record where our threads wait (sched_switch)")
    ap.add_argument("--strace", metavar="DIR",
                    help="count our host's system calls over each drain (strace -c -f) "
                    "into DIR")
    ap.add_argument("--smoke", action="store_true",
                    help="CI: 300 messages, case 1 at concurrency 10, ours only, one rep")
    a = ap.parse_args()
    if a.smoke:
        a.cases, a.reps, a.messages, a.concurrency = "1", 1, 300, "10"
        a.systems, a.no_netns = "ours", True
    if a.no_postfix:
        a.systems = "ours"
    a.systems = [x for x in a.systems.split(",") if x]
    if not a.systems or any(x not in ("ours", "postfix", "limit") for x in a.systems):
        ap.error("--systems takes ours, postfix and limit, separated by commas")
    try:
        a.concurrency = [int(x) for x in a.concurrency.split(",") if x]
        a.wan_concurrency = [int(x) for x in a.wan_concurrency.split(",") if x]
        a.wan_messages = {int(k): int(v) for k, v in
                          (x.split(":") for x in a.wan_messages.split(",") if x)}
        a.growth = [int(x) for x in a.growth.split(",") if x]
        if a.reps < 1 or a.messages < 1 or not a.concurrency:
            raise ValueError
    except ValueError:
        ap.error("bad number in --reps, --messages, --concurrency or --growth")
    if not a.out:
        a.out = os.path.join(os.path.dirname(os.path.abspath(a.bin)), "bench")
    b = Bench(a)

    def on_signal(signo, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    try:
        return b.main()
    except BenchError as e:
        log("stopped: %s" % e)
        return 1
    except KeyboardInterrupt:
        log("interrupted")
        return 1


if __name__ == "__main__":
    sys.exit(main())

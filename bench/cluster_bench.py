#!/usr/bin/python3
"""cluster_bench.py - throughput of 1, 2 and 4 hosts sharing one queue in
PostgreSQL against one host on its own SQLite queue, on the same work.

Usage (as root, or as a user that may start PostgreSQL):
  cluster_bench.py --bin BUILD/bin [--out DIR] [--messages 6000] [--hosts 1,2,4]
                   [--reps 2] [--smoke] [--statements]

Each run: fresh base directories (and a fresh database), N queued 2 KB
messages of one recipient each (tv_bench_tool load), then every host's
`tolvane run` at once; timed from the first delivery to the empty queue,
and over its steady part (from a tenth to nine tenths delivered).
Four smtp-sink processes on 127.0.0.2-5:31025 are the equal-preference MX
hosts of bench.test (dnsmasq on 127.0.0.1:31053), so the sinks are not the
limit; PostgreSQL runs privately on 127.0.0.1:31432. Every host runs with
MAXTHREADS 10 and POLL 1. The table gives the median msg/s of each setup,
the CPU seconds per 1000 messages of the hosts, of the database server (its
backends and helpers) and of the sinks and dnsmasq, how idle the machine was
meanwhile and its load average (all hosts share this machine: when it has no
idle CPU left, more hosts cannot deliver more), the rate one machine could
carry at that cost with every CPU busy, 4 hosts over 1 (target >= 3) and 1
PostgreSQL host over SQLite (target >= 0.7), and is written to
OUT/cluster.txt and OUT/cluster.csv. With --statements: the statements that
cost the server most per message (pg_stat_statements, the delivery alone),
their sum and what the busy backends waited for (pg_stat_activity, sampled).
Every process is started here and ended by its PID. Exit status 0 when every
run completed.
"""
import argparse
import os
import pwd
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

SINKS = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
SINK_PORT, DNS_PORT, PG_PORT = 31025, 31053, 31432
DOMAIN = "bench.test"


def log(text):
    sys.stderr.write("[cluster-bench %s] %s\n" % (time.strftime("%H:%M:%S"), text))
    sys.stderr.flush()


def pg_bin():
    """pg_bin - the newest /usr/lib/postgresql/N/bin."""
    root = "/usr/lib/postgresql"
    versions = sorted((int(v) for v in os.listdir(root) if v.isdigit()), reverse=True)
    return "%s/%d/bin" % (root, versions[0])


def as_postgres(argv):
    return (["/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", "--"]
            + argv) if os.geteuid() == 0 else argv


class Peers:
    """Peers - PostgreSQL, dnsmasq and the sinks, each tracked by its PID."""

    def __init__(self, work):
        self.work, self.procs = work, []

    def start(self, statements=False):
        pgdir = os.path.join(self.work, "pg")
        os.makedirs(pgdir + "/data", mode=0o700)
        os.makedirs(pgdir + "/sock", mode=0o700)
        os.chmod(self.work, 0o755)
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            for d in (pgdir, pgdir + "/data", pgdir + "/sock"):
                os.chown(d, pw.pw_uid, pw.pw_gid)
        b = pg_bin()
        subprocess.run(as_postgres([b + "/initdb", "-D", pgdir + "/data", "-A", "trust", "-U",
                                    "postgres", "-E", "UTF8", "--locale=C", "--no-sync"]),
                       check=True, stdout=subprocess.DEVNULL)
        self.spawn(as_postgres([b + "/postgres", "-D", pgdir + "/data", "-k", pgdir + "/sock",
                                "-p", str(PG_PORT), "-h", "127.0.0.1", "-c", "max_connections=200",
                                "-c", "shared_buffers=256MB"] +
                               (["-c", "shared_preload_libraries=pg_stat_statements"]
                                if statements else [])), "postgres.log")
        args = ["/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--port=%d" % DNS_PORT,
                "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                "--user=root", "--local=/test/"]
        for i, s in enumerate(SINKS):
            args += ["--mx-host=%s,mx%d.%s,10" % (DOMAIN, i, DOMAIN),
                     "--host-record=mx%d.%s,%s" % (i, DOMAIN, s)]
        self.spawn(args, "dnsmasq.log")
        for s in SINKS:
            self.spawn(["/usr/sbin/smtp-sink", "-u", "nobody", "%s:%d" % (s, SINK_PORT), "512"],
                       "sink-%s.log" % s)
        for _ in range(200):
            if self.psql("postgres", "SELECT 1") == "1":
                return
            time.sleep(0.1)
        raise RuntimeError("PostgreSQL did not come up")

    def spawn(self, argv, name):
        out = open(os.path.join(self.work, name), "w")
        self.procs.append(subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                           stdin=subprocess.DEVNULL))

    def psql(self, db, sql):
        r = subprocess.run([pg_bin() + "/psql", "-h", "127.0.0.1", "-p", str(PG_PORT), "-U",
                            "postgres", "-d", db, "-Atqc", sql], capture_output=True, text=True)
        return r.stdout.strip()

    def stop(self):
        for p in reversed(self.procs):
            p.send_signal(signal.SIGINT if p is self.procs[0] else signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


class Session:
    """Session - one psql connection kept open for the statements of a run, so
    that polling the queue does not start a server process each time."""

    def __init__(self, db):
        self.proc = subprocess.Popen([pg_bin() + "/psql", "-h", "127.0.0.1", "-p", str(PG_PORT),
                                      "-U", "postgres", "-d", db, "-Atq", "-v", "ON_ERROR_STOP=0"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)

    def query(self, sql):
        """query - the rows of sql, one line each."""
        self.proc.stdin.write(sql.rstrip(";") + ";\nSELECT '--end--';\n")
        self.proc.stdin.flush()
        rows = []
        for line in self.proc.stdout:
            if line.rstrip("\n") == "--end--":
                break
            rows.append(line.rstrip("\n"))
        return "\n".join(rows)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def proc_cpu(pid):
    """proc_cpu - CPU seconds of a process and its reaped children (/proc)."""
    try:
        fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        return sum(int(f) for f in fields[11:15]) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def tree_cpu(pid):
    """tree_cpu - CPU seconds of a process, its reaped children and its living
    children (the database server's backends, read before they exit)."""
    total = proc_cpu(pid)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = open("/proc/%s/stat" % entry).read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(stat[1]) == pid:
            total += sum(int(f) for f in stat[11:13]) / os.sysconf("SC_CLK_TCK")
    return total


def machine_busy():
    """machine_busy - (busy, total) jiffies of every CPU so far."""
    parts = [int(x) for x in open("/proc/stat").readline().split()[1:]]
    idle = parts[3] + parts[4]
    return sum(parts) - idle, sum(parts)


def set_ini(path, section, key, value):
    """set_ini - KEY: VALUE in [section] of TOLVANE.INI, replaced or added."""
    lines, out, current, done = open(path).read().split("\n"), [], "", False
    for line in lines:
        if line.startswith("["):
            if current == section and not done:
                out.append("%s: %s" % (key, value))
                done = True
            current = line.strip("[]")
        if current == section and line.split(":")[0].strip().upper() == key:
            if not done:
                out.append("%s: %s" % (key, value))
                done = True
            continue
        out.append(line)
    if not done:
        out.append("%s: %s" % (key, value))
    open(path, "w").write("\n".join(out))


def one_run(args, peers, backend, hosts, rep):
    """one_run - N messages delivered by the hosts; msg/s."""
    work = os.path.join(peers.work, "%s-%d-%d" % (backend, hosts, rep))
    url = ""
    if backend == "pg":
        db = "q_%d_%d" % (hosts, rep)
        peers.psql("postgres", "CREATE DATABASE %s" % db)
        if args.statements:
            peers.psql(db, "CREATE EXTENSION pg_stat_statements")
        url = "postgresql://postgres@127.0.0.1:%d/%s" % (PG_PORT, db)
    bases = []
    for h in range(hosts):
        base = "%s/host%d" % (work, h + 1)
        cmd = [args.bin + "/tolvane", "init", "--base", base, "--myname", "h%d.bench" % h]
        subprocess.run(cmd + (["--queue", url] if url else []), check=True,
                       stdout=subprocess.DEVNULL)
        ini = base + "/TOLVANE.INI"
        for section, key, value in [("Host", "HOST_ID", "host%d" % (h + 1)),
                                    ("TolvaneE", "POLL", "1"), ("TolvaneE", "MAXTHREADS", "10"),
                                    ("TolvaneE", "SERVER_PORT", str(SINK_PORT)),
                                    ("TolvaneE", "NAMESERVERS", "127.0.0.1:%d" % DNS_PORT)]:
            set_ini(ini, section, key, value)
        with open(base + "/TOLVANEE.ACL", "w") as f:  # the sinks are loopback exchangers
            f.write("127.0.0.*,0,benchmark sinks on loopback\r\n")
        bases.append(base)
    message = os.path.join(work, "message.eml")
    open(message, "w").write("From: sender@client.test\nSubject: bench\n\n" +
                             ("x" * 76 + "\n") * 26)
    subprocess.run([args.bin + "/tv_bench_tool", "load", "--base", bases[0], "--message",
                    message, "--count", str(args.messages), "--domain", DOMAIN, "--threads", "8"],
                   check=True, stdout=subprocess.DEVNULL)

    session = Session(db) if backend == "pg" else None

    def left():
        if session:
            return int(session.query("SELECT count(*) FROM jobs") or -1)
        with sqlite3.connect(bases[0] + "/queue/queue.db", timeout=30) as c:
            return c.execute("SELECT count(*) FROM jobs").fetchone()[0]

    if backend == "pg" and args.statements:
        peers.psql(db, "SELECT pg_stat_statements_reset()")  # the delivery's statements alone
    waits = {}

    def sample_waits():
        """sample_waits - what the database's busy backends wait for now."""
        rows = session.query("SELECT coalesce(wait_event_type || ':' || wait_event, 'CPU'),"
                          " count(*) FROM pg_stat_activity WHERE datname=current_database()"
                          " AND state='active' AND pid<>pg_backend_pid() GROUP BY 1")
        for line in rows.splitlines():
            what, n = line.rsplit("|", 1)
            waits[what] = waits.get(what, 0) + int(n)

    load0 = os.getloadavg()[0]
    db_cpu0, busy0 = tree_cpu(peers.procs[0].pid), machine_busy()
    peers_cpu0 = sum(tree_cpu(p.pid) for p in peers.procs[1:])
    runs = [subprocess.Popen([args.bin + "/tolvane", "run", "--base", b],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL) for b in bases]
    try:
        deadline = time.time() + 600
        while left() >= args.messages and time.time() < deadline:
            time.sleep(0.02)
        first = time.time()
        samples, marks = 0, {}
        while time.time() < deadline:
            n = left()
            now = time.time()
            # the steady part: from a tenth delivered to nine tenths (every host
            # is under way, none is idle for want of jobs yet)
            for share in (0.9, 0.1):
                if n <= share * args.messages and share not in marks:
                    marks[share] = (now, n)
            if n <= 0:
                break
            if backend == "pg" and args.statements:
                sample_waits()
                samples += 1
            time.sleep(0.05)
        took = time.time() - first
        steady = args.messages / took
        if 0.9 in marks and 0.1 in marks and marks[0.1][0] > marks[0.9][0]:
            steady = (marks[0.9][1] - marks[0.1][1]) / (marks[0.1][0] - marks[0.9][0])
        db_cpu = tree_cpu(peers.procs[0].pid) - db_cpu0
        peers_cpu = sum(tree_cpu(p.pid) for p in peers.procs[1:]) - peers_cpu0
        if left() != 0:
            raise RuntimeError("%s with %d host(s): the queue did not drain" % (backend, hosts))
    finally:
        for p in runs:
            p.send_signal(signal.SIGTERM)
        if session:
            session.close()
    host_cpu = 0.0
    for p in runs:
        _, _, usage = os.wait4(p.pid, 0)
        host_cpu += usage.ru_utime + usage.ru_stime
        p.returncode = 0
    busy1 = machine_busy()
    idle = 1 - (busy1[0] - busy0[0]) / max(1, busy1[1] - busy0[1])
    if backend == "pg" and args.statements:
        top = peers.psql(db, "SELECT round(total_exec_time::numeric / %d, 3) || ' ms/msg  ' ||"
                         " round(calls::numeric / %d, 2) || ' calls/msg  ' ||"
                         " left(regexp_replace(query, '\\s+', ' ', 'g'), 90)"
                         " FROM pg_stat_statements WHERE dbid=(SELECT oid FROM pg_database"
                         " WHERE datname=current_database()) ORDER BY total_exec_time DESC"
                         " LIMIT 10" % (args.messages, args.messages))
        log("%d host(s), statements by their time in the server:\n%s" % (hosts, top))
        log("%d host(s), every statement: %s" % (hosts, peers.psql(
            db, "SELECT round(sum(total_exec_time)::numeric / %d, 3) || ' ms/msg, ' ||"
            " round(sum(calls)::numeric / %d, 2) || ' calls/msg, JIT-compiled functions ' ||"
            " sum(jit_functions) FROM pg_stat_statements WHERE dbid=(SELECT oid FROM"
            " pg_database WHERE datname=current_database())" % (args.messages, args.messages))))
        log("%d host(s), busy backends by what they waited for (%d samples): %s" %
            (hosts, samples, ", ".join("%s %.2f" % (k, v / max(1, samples)) for k, v in
                                        sorted(waits.items(), key=lambda kv: -kv[1]))))
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return {"rate": args.messages / took, "steady": steady, "host_cpu": host_cpu * 1000 / args.messages,
            "db_cpu": db_cpu * 1000 / args.messages, "idle": idle,
            "peers_cpu": peers_cpu * 1000 / args.messages,
            "load": (load0 + os.getloadavg()[0]) / 2}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--out", default="build/bench/cluster")
    ap.add_argument("--messages", type=int, default=6000)
    ap.add_argument("--hosts", default="1,2,4")
    ap.add_argument("--reps", type=int, default=2)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--statements", action="store_true",
                    help="list the statements that cost the database most (pg_stat_statements)")
    args = ap.parse_args()
    if args.smoke:
        args.messages, args.hosts, args.reps = 200, "1,2", 1
    os.makedirs(args.out, exist_ok=True)
    peers = Peers(tempfile.mkdtemp(prefix="tv-cluster-bench-"))
    setups = [("sqlite", 1)] + [("pg", int(h)) for h in args.hosts.split(",")]
    rates = {s: [] for s in setups}
    try:
        peers.start(args.statements)
        for rep in range(args.reps):
            for backend, hosts in setups:
                r = one_run(args, peers, backend, hosts, rep)
                log("%s, %d host(s): %.0f msg/s (steady %.0f), CPU s per 1000 messages: "
                    "hosts %.2f, database %.2f; machine idle %.0f %%, load %.1f" %
                    (backend, hosts, r["rate"], r["steady"], r["host_cpu"], r["db_cpu"],
                     100 * r["idle"], r["load"]))
                rates[(backend, hosts)].append(r)
    finally:
        peers.stop()
        if not args.keep:
            shutil.rmtree(peers.work, ignore_errors=True)
    med = {s: statistics.median(r["rate"] for r in v) for s, v in rates.items()}
    steady = {s: statistics.median(r["steady"] for r in v) for s, v in rates.items()}
    cpu = {s: (statistics.median(r["host_cpu"] for r in v),
               statistics.median(r["db_cpu"] for r in v),
               statistics.median(r["idle"] for r in v),
               statistics.median(r["load"] for r in v),
               statistics.median(r["peers_cpu"] for r in v)) for s, v in rates.items()}
    lines = ["%d messages of 2 KB, one recipient each, %d run(s) per setup (medians); "
             "%d CPUs" % (args.messages, args.reps, os.cpu_count()),
             "%-18s %7s %7s %10s %10s %10s %7s %6s %12s" %
             ("setup", "msg/s", "steady", "host CPU", "db CPU", "sinks CPU", "idle %", "load",
              "one machine")]
    for s in setups:
        # the rate this machine could carry at this cost per message with every CPU
        # given to the hosts, the database and the sinks
        need = cpu[s][0] + cpu[s][1] + cpu[s][4]
        lines.append("%-18s %7.0f %7.0f %10.2f %10.2f %10.2f %7.0f %6.1f %12.0f" %
                     ("%s, %d host(s)" % s, med[s], steady[s], cpu[s][0], cpu[s][1], cpu[s][4],
                      100 * cpu[s][2], cpu[s][3], 1000 * os.cpu_count() / max(need, 0.01)))
    lines.append("msg/s: first delivery to the empty queue; steady: a tenth to nine tenths"
                 " delivered; CPU columns: seconds per 1000 messages; one machine: msg/s at"
                 " most with every CPU busy at that cost")
    pg = [s for s in setups if s[0] == "pg"]
    if ("pg", 1) in med:
        lines.append("1 PostgreSQL host / SQLite host: %.2f (target >= 0.7)" %
                     (med[("pg", 1)] / med[("sqlite", 1)]))
        lines.append("  steady: %.2f" % (steady[("pg", 1)] / steady[("sqlite", 1)]))
        for s in pg[1:]:
            lines.append("%d hosts / 1 host: %.2f%s; steady: %.2f" %
                         (s[1], med[s] / med[("pg", 1)], " (target >= 3)" if s[1] == 4 else "",
                          steady[s] / steady[("pg", 1)]))
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    open(os.path.join(args.out, "cluster.txt"), "w").write(text)
    with open(os.path.join(args.out, "cluster.csv"), "w") as f:
        f.write("backend,hosts,run,msgs_per_s,steady_msgs_per_s,host_cpu_per_1000,"
                "db_cpu_per_1000,sinks_cpu_per_1000,idle,load\n")
        for (backend, hosts), v in rates.items():
            for i, r in enumerate(v):
                f.write("%s,%d,%d,%.1f,%.1f,%.3f,%.3f,%.3f,%.3f,%.1f\n" %
                        (backend, hosts, i, r["rate"], r["steady"], r["host_cpu"],
                         r["db_cpu"], r["peers_cpu"], r["idle"], r["load"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

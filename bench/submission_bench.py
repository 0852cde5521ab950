#!/usr/bin/python3
"""submission_bench.py - case 7 of bench.py: mail that applications hand over by
SMTP, end to end. Messages are injected by smtp-source (concurrency 20, one
message per connection) into our SMTP listener and delivered by `tolvane run`
to the sinks, against the same through Postfix (smtpd -> queue -> smtp), on the
same DNS server and sinks as the other cases.

Figures per run: end-to-end messages per second (from the first connection of
smtp-source to the last message at the sinks with the queue empty), CPU and
memory of each side, and the time from the final dot of a message to its
arrival at a sink at light load (one message at a time, a pause between them),
as the median, the 90th percentile and the median time to the 250 reply.

bench.py calls run_case(bench, module) with itself as the module, so that this
file uses its helpers and its error type. Run alone with "latency ..." it is the
light-load client that runs inside the benchmark's network namespace:
  submission_bench.py latency HOST PORT COUNT GAP_S MESSAGE_FILE SINK_LOG...
which prints one JSON line.
"""
import json
import os
import re
import shutil
import socket
import statistics
import sys
import time
import types

LISTEN_PORT = 30588    # our listener
PF_SMTPD_PORT = 30589  # Postfix's smtpd
CONCURRENCY = 20
# light load: one message at a time, the system idle in between (a new job's
# forced poll comes at once, later ones within a second are coalesced into one)
LATENCY_MESSAGES = 30
LATENCY_GAP_S = 1.1


def run_case(bench, B):
    """run_case - case 7, A B A B, recorded through bench.record."""
    a = bench.args
    message = os.path.join(bench.work, "msg-2k.txt")
    size = B.write_message(message, 2048)
    w = B.Work(7, "smtp c%d" % CONCURRENCY, a.messages, CONCURRENCY, False, 1, message, size)
    B.log("case 7: %d messages injected by SMTP at concurrency %d, delivered to the sinks; "
          "then %d at light load for the final-dot-to-sink time"
          % (w.messages, CONCURRENCY, LATENCY_MESSAGES))
    sides = []
    if bench.with_ours:
        sides.append(("ours", OursSmtp(bench.env, bench.ours, B)))
    if bench.postfix:
        sides.append(("postfix", PostfixSmtp(bench.env, B, bench.postfix)))
    for rep in range(1, a.reps + 1):
        for name, side in sides:
            try:
                side.start(w)
                fig = side.throughput(w)
                B.log("  %-8s rep %d: %.0f msg/s end to end" % (name, rep, fig["msg_per_s"]))
                fig.update(side.latency(w))
                bench.record(w, name, rep, fig, {"load_s": None})
                B.log("  %-8s rep %d: final dot to sink median %.1f ms (p90 %.1f ms, 250 after "
                      "%.1f ms)" % (name, rep, fig["latency_ms"], fig["latency_p90_ms"],
                                     fig["ack_ms"]))
            except (B.BenchError, B.subprocess.TimeoutExpired, OSError, ValueError) as e:
                bench.failed += 1
                B.log("  %s smtp rep %d FAILED: %s" % (name, rep, e))
                bench.record(w, name, rep, None, None, "failed: %s" % str(e)[:200])
            finally:
                side.stop()
            time.sleep(1.0)


def summary_lines(line, variant):
    """summary_lines - case 7's lines of the table through bench.py's line()."""
    line(7, variant, "end-to-end throughput", "msg/s", "msg_per_s", 2.0)
    line(7, variant, "final dot to sink, median", "ms", "latency_ms", None, "lower")
    line(7, variant, "final dot to sink, p90", "ms", "latency_p90_ms", None, "lower")
    line(7, variant, "final dot to 250", "ms", "ack_ms", None, "lower")
    line(7, variant, "CPU per 1000 msgs", "s", "cpu_s_per_1000")
    line(7, variant, "peak PSS (sum)", "MB", "peak_pss_kb", None, "lower", 1 / 1024.0)


class Side:
    """Side - what both systems do alike: load by smtp-source, time to the sinks."""

    def __init__(self, env, B, port):
        self.env, self.B, self.port = env, B, port

    def pids(self):
        raise NotImplementedError

    def queue_empty(self):
        raise NotImplementedError

    def throughput(self, w):
        B = self.B
        before = self.env.sink_counts()
        helpers0 = B.tree_cpu_ticks(self.env.helper_pids())
        sampler = B.Sampler(self.pids)
        sampler.start()
        cpu0 = B.tree_cpu_ticks(self.pids())
        t0 = time.monotonic()
        B.run(self.env.ns(["smtp-source", "-s", str(w.conc), "-m", str(w.messages),
                           "-F", w.message_file, "-f", B.SENDER, "-t", "u@" + B.DOMAIN,
                           "-M", "client.test", "127.0.0.1:%d" % self.port]),
              timeout=max(120, w.messages / 50))
        B.wait_drained(self.env, before, w, self.queue_empty, "the queue to empty")
        t1 = time.monotonic()
        cpu1 = B.tree_cpu_ticks(self.pids())
        mem = sampler.finish()
        after = self.env.sink_counts()
        return B.finish_figures(w, t1 - t0, (cpu1 - cpu0) / B.CLK, mem, before, after,
                                (B.tree_cpu_ticks(self.env.helper_pids()) - helpers0) / B.CLK)

    def latency(self, w):
        here = os.path.abspath(__file__)
        logs = [self.env.sink_logs[a] for a in self.B.SINKS]
        r = self.B.run(self.env.ns([sys.executable, here, "latency", "127.0.0.1",
                                    str(self.port), str(LATENCY_MESSAGES), str(LATENCY_GAP_S),
                                    w.message_file] + logs), timeout=300)
        res = json.loads(r.stdout)
        if res.get("error"):
            raise self.B.BenchError("light-load client: " + res["error"])
        return {"latency_ms": res["median_ms"], "latency_p90_ms": res["p90_ms"],
                "ack_ms": res["ack_median_ms"]}


class OursSmtp(Side):
    """OursSmtp - a fresh base directory whose host listens for SMTP on loopback."""

    def __init__(self, env, ours, B):
        Side.__init__(self, env, B, LISTEN_PORT)
        self.ours = ours
        self.proc = None

    def start(self, w):
        B = self.B
        base = os.path.join(self.env.work, "ours-smtp")
        shutil.rmtree(base, ignore_errors=True)
        B.run([self.ours.tolvane, "init", "--base", base, "--myname", "client.test"])
        self.ours.base = base
        self.ours.configure(w)
        ini = os.path.join(base, "TOLVANE.INI")
        with open(ini) as f:
            text = f.read()
        host = "LISTEN: 127.0.0.1:%d\n" % LISTEN_PORT
        if re.search(r"^\[Host\]", text, re.M):
            text = re.sub(r"^\[Host\][^\n]*\n", lambda m: m.group(0) + host, text, count=1,
                          flags=re.M)
        else:
            text = text.rstrip("\n") + "\n\n[Host]\n" + host
        with open(ini, "w") as f:
            f.write(text)
        self.proc = self.env.procs.start("tolvane-smtp", self.env.ns(
            [self.ours.tolvane, "run", "--base", base]))
        B.wait_until(lambda: self.proc.poll() is not None or self.env.probe(
            "127.0.0.1", LISTEN_PORT), 30, 0.1, "our listener")
        if self.proc.poll() is not None:
            raise B.BenchError("tolvane run ended at once (status %d)" % self.proc.returncode)

    def pids(self):
        return [self.proc.pid] if self.proc else []

    def queue_empty(self):
        return self.ours.queued() == 0

    def stop(self):
        self.env.procs.stop("tolvane-smtp", wait=90)
        self.proc = None


class PostfixSmtp(Side):
    """PostfixSmtp - the benchmark's Postfix instance, taking mail live through its
    own smtpd and delivering it at once (nothing held)."""

    def __init__(self, env, B, instance):
        Side.__init__(self, env, B, PF_SMTPD_PORT)
        self.pf = instance

    def start(self, w):
        B = self.B
        self.pf.stop()
        self.pf.write_config(w.conc, False, 1, loading=False)
        with open(os.path.join(self.pf.etc, "master.cf"), "a") as f:
            f.write("127.0.0.1:%d inet n - n - 100 smtpd\n" % PF_SMTPD_PORT)
        B.run(["postsuper", "-c", self.pf.etc, "-d", "ALL"], check=False)
        open(os.path.join(self.pf.dir, "maillog"), "w").close()
        self.pf.start()
        B.wait_until(lambda: self.env.probe("127.0.0.1", PF_SMTPD_PORT), 20, 0.1,
                     "Postfix's smtpd")

    def pids(self):
        master = self.pf.master_pid()
        return [master] if master else []

    def queue_empty(self):
        return self.pf.queue_files() == 0

    def stop(self):
        self.pf.stop()


# ---- the light-load client (run inside the namespace) ----------------------------

def sink_total(B, logs):
    counts = B.Env.sink_counts(types.SimpleNamespace(sink_logs=dict(enumerate(logs))))
    return sum(m for _, m in counts.values())


def expect(f, code):
    """expect - read one reply (all its lines); its text, or OSError when it is
    not the expected one."""
    text = b""
    while True:
        line = f.readline()
        if not line:
            raise OSError("the server closed the connection")
        text += line
        if len(line) < 4 or line[3:4] != b"-":
            break
    if not text.startswith(code):
        raise OSError("expected %s, got %r" % (code.decode(), text[:200].decode(errors="replace")))
    return text


def latency_main(argv):
    import bench as B
    host, port, count, gap, message = argv[0], int(argv[1]), int(argv[2]), float(argv[3]), argv[4]
    logs = argv[5:]
    with open(message, "rb") as f:
        body = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    body = b"\r\n".join(b"." + l if l.startswith(b".") else l for l in body.split(b"\r\n"))
    if not body.endswith(b"\r\n"):
        body += b"\r\n"
    to_sink, to_ack = [], []
    try:
        for i in range(count):
            s = socket.create_connection((host, port), timeout=20)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            f = s.makefile("rb")
            expect(f, b"220")
            s.sendall(b"EHLO client.test\r\n")
            expect(f, b"250")
            s.sendall(b"MAIL FROM:<%s>\r\n" % B.SENDER.encode())
            expect(f, b"250")
            s.sendall(b"RCPT TO:<lat%d@%s>\r\n" % (i, B.DOMAIN.encode()))
            expect(f, b"250")
            s.sendall(b"DATA\r\n")
            expect(f, b"354")
            before = sink_total(B, logs)
            t0 = time.monotonic()
            s.sendall(body + b".\r\n")  # one write: no wait for a delayed ACK
            expect(f, b"250")
            t_ack = time.monotonic()
            s.sendall(b"QUIT\r\n")
            end = t0 + 10
            while sink_total(B, logs) <= before:
                if time.monotonic() > end:
                    raise OSError("message %d did not reach a sink within 10 s" % i)
                time.sleep(0.0005)
            t1 = time.monotonic()
            f.close()
            s.close()
            to_sink.append((t1 - t0) * 1000.0)
            to_ack.append((t_ack - t0) * 1000.0)
            time.sleep(gap)
    except OSError as e:
        print(json.dumps({"error": str(e)}))
        return 1
    to_sink.sort()
    print(json.dumps({"median_ms": statistics.median(to_sink),
                      "p90_ms": to_sink[int(len(to_sink) * 0.9) - 1],
                      "max_ms": to_sink[-1], "ack_median_ms": statistics.median(to_ack),
                      "n": len(to_sink)}))
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 7 and sys.argv[1] == "latency":
        sys.exit(latency_main(sys.argv[2:]))
    sys.stderr.write(__doc__)
    sys.exit(2)

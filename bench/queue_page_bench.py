#!/usr/bin/python3
"""queue_page_bench.py - the web console's queue page at a large queue: how
long its first page takes for the default view, each column's sort both ways,
a recipient domain's filter and a search, and how long the counts beside it
(per state and domain, the shape by age) take to make.

Usage:
  queue_page_bench.py --bin BUILD/bin [--out DIR] [--jobs 100000] [--reps 3]
                      [--smoke]

The queue is made through the host's own queueing code (tv_bench_tool load):
40 % of the jobs for slow.test, 20 % for big.test, the rest spread over 40
more domains, one recipient each; every job but the first 1000 then as if
tried once and deferred, with a diagnostic note. Each page is timed --reps
times (tv_bench_tool page: the store's selection, and the whole page as the
console makes it with the counts kept) and the median is reported; the counts
are made once per repetition, as a page finds them every few seconds.
Nothing listens or sends: only files under --out. --smoke: 600 jobs, one
repetition (the harness only).

Output: a table on standard output and DIR/queue_page.json. Exit status 0
when every run completed (figures are not judged), 1 when one failed, 2 on
bad usage.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

MESSAGE = ("From: sender@client.test\nTo: someone@example.test\n"
           "Subject: the quarterly figures, as promised\n\n" + "A line of the body.\n" * 40)
NOTE = "421 4.7.0 slow.test: too many connections from your address, try again later"


def run(argv, timeout=1200):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv[:2]), r.returncode, r.stderr.strip()))
    return r.stdout


def load(tool, base, jobs):
    """The queue: jobs split over the domains, addresses unique across them."""
    slow, big = jobs * 40 // 100, jobs * 20 // 100
    rest = jobs - slow - big
    plan = [("slow.test", slow), ("big.test", big)]
    plan += [("d%02d.test" % i, rest // 40 + (1 if i < rest % 40 else 0)) for i in range(40)]
    message = os.path.join(base, "bench-message.txt")
    with open(message, "w") as f:
        f.write(MESSAGE)
    first, t0 = 1, time.monotonic()
    for domain, count in plan:
        if count == 0:
            continue
        run([tool, "load", "--base", base, "--message", message, "--count", str(count),
             "--domain", domain, "--first", str(first), "--threads", "8"])
        first += count
    loaded = time.monotonic() - t0
    run([tool, "defer", "--base", base, "--keep", str(min(1000, jobs // 2)), "--note", NOTE])
    return loaded


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--out", default="queue-page-bench")
    ap.add_argument("--jobs", type=int, default=100000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--smoke", action="store_true")
    a = ap.parse_args()
    if a.smoke:
        a.jobs, a.reps = 600, 1
    if a.jobs < 2 or a.reps < 1:
        ap.error("--jobs is at least 2 and --reps at least 1")
    tool = os.path.join(a.bin, "tv_bench_tool")
    tolvane = os.path.join(a.bin, "tolvane")
    base = os.path.join(os.path.abspath(a.out), "base")
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(a.out, exist_ok=True)
    try:
        run([tolvane, "init", "--base", base, "--myname", "client.test"])
        loaded = load(tool, base, a.jobs)
        reps = [json.loads(run([tool, "page", "--base", base, "--domain", "slow.test",
                                "--search", "u1@"])) for _ in range(a.reps)]
    except (RuntimeError, subprocess.TimeoutExpired, ValueError) as e:
        print("queue_page_bench: %s" % e, file=sys.stderr)
        return 1
    names = [k for k in reps[0] if k != "counts"]
    result = {"jobs": a.jobs, "reps": a.reps, "load_seconds": round(loaded, 1), "pages": {},
              "counts_ms": round(statistics.median(r["counts"]["seconds"] for r in reps) * 1000, 1),
              "domains": reps[0]["counts"]["domains"]}
    print("queue page at %d jobs (%d domains), median of %d; load %.0f s" %
          (reps[0]["all"]["total"], result["domains"], a.reps, loaded))
    print("%-18s %9s %11s %9s %8s" % ("page", "matches", "select ms", "page ms", "KB"))
    for n in names:
        sel = statistics.median(r[n]["seconds"] for r in reps) * 1000
        page = statistics.median(r[n]["page_seconds"] for r in reps) * 1000
        result["pages"][n] = {"total": reps[0][n]["total"], "select_ms": round(sel, 1),
                              "page_ms": round(page, 1), "page_bytes": reps[0][n]["page_bytes"]}
        print("%-18s %9d %11.1f %9.1f %8.1f" % (n, reps[0][n]["total"], sel, page,
                                                 reps[0][n]["page_bytes"] / 1024))
    print("%-18s %9s %11.1f   (per state and domain, the shape by age)" %
          ("counts", "", result["counts_ms"]))
    with open(os.path.join(a.out, "queue_page.json"), "w") as f:
        json.dump(result, f, indent=1)
    shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

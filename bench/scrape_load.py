#!/usr/bin/env python3
"""Counted scrape load against a running exporter.

    bench/scrape_load.py --port PORT --pid PID --total N --concurrency C
                         [--lines L] [--samples S] [--path /metrics]

C client threads, each on its own keep-alive connection, send N requests in
all. Every answer is checked: a 200 must hold L lines when --lines is given,
a 500 must have an empty body; anything else, a connection that breaks or
an answer cut short counts as lost. At every 1/S of the way (default 10) one
sample line gives the exporter's resident memory, open descriptors and
threads from /proc/PID. Exits 1 when an answer was lost.
"""
import argparse
import http.client
import os
import threading
import time


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def sample(pid):
    return (proc_status(pid, "VmRSS"), len(os.listdir(f"/proc/{pid}/fd")),
            proc_status(pid, "Threads"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--total", type=int, required=True)
    ap.add_argument("--concurrency", type=int, default=8)
    ap.add_argument("--lines", type=int)
    ap.add_argument("--samples", type=int, default=10)
    ap.add_argument("--path", default="/metrics")
    args = ap.parse_args()

    lock = threading.Lock()
    counts = {"lines": 0, "failed": 0, "lost": 0, "done": 0}
    next_sample = [max(1, args.total // args.samples)]
    step = next_sample[0]
    issued = [0]

    def take():
        with lock:
            if issued[0] >= args.total:
                return False
            issued[0] += 1
            return True

    def finish(kind):
        with lock:
            counts[kind] += 1
            counts["done"] += 1
            if counts["done"] >= next_sample[0]:
                next_sample[0] += step
                rss, fds, threads = sample(args.pid)
                print(f"scrapes {counts['done']:>7}  VmRSS {rss:>6} kB  fds {fds:>4}  "
                      f"threads {threads:>3}", flush=True)

    def client():
        conn = None
        while take():
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=120)
                conn.request("GET", args.path)
                answer = conn.getresponse()
                body = answer.read()
                if answer.status == 200 and (args.lines is None or body.count(b"\n") == args.lines):
                    finish("lines")
                elif answer.status == 500 and body == b"":
                    finish("failed")
                else:
                    finish("lost")
                if answer.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                finish("lost")
                if conn is not None:
                    conn.close()
                conn = None
        if conn is not None:
            conn.close()

    rss, fds, threads = sample(args.pid)
    print(f"scrapes       0  VmRSS {rss:>6} kB  fds {fds:>4}  threads {threads:>3}", flush=True)
    start = time.monotonic()
    workers = [threading.Thread(target=client) for _ in range(args.concurrency)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    elapsed = time.monotonic() - start
    time.sleep(0.5)  # connection threads finish closing
    rss, fds, threads = sample(args.pid)
    print(f"after close      VmRSS {rss:>6} kB  fds {fds:>4}  threads {threads:>3}")
    print(f"answers: {counts['lines']} with lines, {counts['failed']} failed (500), "
          f"{counts['lost']} lost; {args.total} in {elapsed:.1f} s "
          f"({args.total / elapsed:.0f}/s)")
    return 1 if counts["lost"] else 0


if __name__ == "__main__":
    raise SystemExit(main())

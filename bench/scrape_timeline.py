#!/usr/bin/env python3
"""Scrapers that run until told to stop, with every answer on a timeline.

    bench/scrape_timeline.py run --port PORT --events FILE --stop FILE
        [--concurrency 4] [--timeout 10] [--max-seconds 300] [--path /metrics]
    bench/scrape_timeline.py report --events FILE --marks FILE [--lines L]

run: C client threads, each on its own keep-alive connection (a new one
after a close or an error), scrape until the file --stop exists or
--max-seconds have passed. Every answer becomes one line of --events:

    START END KIND STATUS LINES

START and END in wall-clock seconds, KIND one of
    lines    200 with a body of whole lines
    empty    200 with an empty body
    failed   500 with an empty body
    timeout  no complete answer within --timeout seconds (socket timeout)
    broken   the connection broke, or the answer was cut short
    other    anything else (another status, a 500 with a body, a body
             that does not end with a line feed)

report: MARKS holds "NAME SECONDS" lines, in order, written by the script
that causes the faults. Answers are put in the phase in which they ended:
"start" up to the first mark, then one phase per mark. Printed: a table of
kinds per phase, then for each mark the first answer of each kind that
ended after it (and the first with exactly L lines when --lines is given),
as seconds after the mark, then one line "totals KIND=N ...".
"""
import argparse
import http.client
import os
import socket
import threading
import time

KINDS = ("lines", "empty", "failed", "timeout", "broken", "other")


def classify(status, body):
    if status == 200:
        if body == b"":
            return "empty"
        return "lines" if body.endswith(b"\n") else "other"
    if status == 500 and body == b"":
        return "failed"
    return "other"


def run(args):
    deadline = time.monotonic() + args.max_seconds
    lock = threading.Lock()
    out = open(args.events, "w", buffering=1)

    def record(start, kind, status, lines):
        end = time.time()
        with lock:
            out.write(f"{start:.6f} {end:.6f} {kind} {status} {lines}\n")

    def client():
        conn = None
        while time.monotonic() < deadline and not os.path.exists(args.stop):
            start = time.time()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=args.timeout)
                conn.request("GET", args.path)
                answer = conn.getresponse()
                body = answer.read()
                record(start, classify(answer.status, body), answer.status, body.count(b"\n"))
                if answer.will_close:
                    conn.close()
                    conn = None
            except (socket.timeout, TimeoutError):
                record(start, "timeout", 0, 0)
                conn.close()
                conn = None
            except (OSError, http.client.HTTPException):
                record(start, "broken", 0, 0)
                if conn is not None:
                    conn.close()
                conn = None
        if conn is not None:
            conn.close()

    workers = [threading.Thread(target=client) for _ in range(args.concurrency)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    out.close()
    return 0


def report(args):
    events = []
    with open(args.events) as f:
        for line in f:
            start, end, kind, status, lines = line.split()
            events.append((float(start), float(end), kind, int(status), int(lines)))
    events.sort(key=lambda e: e[1])
    marks = []
    with open(args.marks) as f:
        for line in f:
            name, at = line.split()
            marks.append((name, float(at)))
    if not events:
        print("no answers recorded")
        print("totals " + " ".join(f"{k}=0" for k in KINDS))
        return 0
    origin = events[0][0]

    bounds = [("start", origin)] + marks
    print(f"{'phase':<12} {'from s':>8} {'length s':>9} " +
          " ".join(f"{k:>7}" for k in KINDS))
    for i, (name, begin) in enumerate(bounds):
        end = bounds[i + 1][1] if i + 1 < len(bounds) else float("inf")
        counts = dict.fromkeys(KINDS, 0)
        for e in events:
            if begin <= e[1] < end or (i == 0 and e[1] < begin):
                counts[e[2]] += 1
        length = (end if end != float("inf") else events[-1][1]) - begin
        print(f"{name:<12} {begin - origin:>8.2f} {length:>9.2f} " +
              " ".join(f"{counts[k]:>7}" for k in KINDS))

    for name, at in marks:
        firsts = []
        for kind in KINDS:
            hit = next((e for e in events if e[1] >= at and e[2] == kind), None)
            if hit:
                firsts.append(f"{kind} +{hit[1] - at:.3f}")
        if args.lines is not None:
            hit = next((e for e in events
                        if e[1] >= at and e[2] == "lines" and e[4] == args.lines), None)
            if hit:
                firsts.append(f"{args.lines} lines +{hit[1] - at:.3f}")
        print(f"first after {name}: " + (", ".join(firsts) if firsts else "nothing"))

    slowest = max(e[1] - e[0] for e in events)
    print(f"slowest answer: {slowest:.3f} s")
    totals = dict.fromkeys(KINDS, 0)
    for e in events:
        totals[e[2]] += 1
    print("totals " + " ".join(f"{k}={totals[k]}" for k in KINDS))
    return 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="mode", required=True)
    r = sub.add_parser("run")
    r.add_argument("--port", type=int, required=True)
    r.add_argument("--events", required=True)
    r.add_argument("--stop", required=True)
    r.add_argument("--concurrency", type=int, default=4)
    r.add_argument("--timeout", type=float, default=10)
    r.add_argument("--max-seconds", type=float, default=300)
    r.add_argument("--path", default="/metrics")
    p = sub.add_parser("report")
    p.add_argument("--events", required=True)
    p.add_argument("--marks", required=True)
    p.add_argument("--lines", type=int)
    args = ap.parse_args()
    return run(args) if args.mode == "run" else report(args)


if __name__ == "__main__":
    raise SystemExit(main())

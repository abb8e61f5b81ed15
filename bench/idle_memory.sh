#!/usr/bin/env bash
# Resident memory, threads and descriptors of the exporter with many idle
# keep-alive connections (each has had one answer), and what is left once
# they are closed:
#
#   1. after start, and after a first scrape (the idle state from then on:
#      the management API client's pool keeps a thread and an idle
#      connection);
#   2. with IDLE_CONNECTIONS open, while a new client fetches the greeting
#      page and another scrapes /metrics (nginx serving a 100-record page;
#      the scrape must answer 200 with 100 lines);
#   3. after closing them all, once the thread count is back to the idle
#      state's (30 s at most); descriptors must be back as well.
#   Steps 2 and 3 are repeated ROUNDS times on the same process, to tell
#   memory the allocator keeps for reuse from memory that grows.
#
#   bench/idle_memory.sh [path/to/tavrin-exporter]
#
# Environment: IDLE_CONNECTIONS (default 2000), ROUNDS (default 1).
# Exits 1 when a check fails.
#
# What idle connections keep of their last request head, for one or more
# builds side by side (for instance the build before a change and after it):
#
#   bench/idle_memory.sh heads EXPORTER [EXPORTER...]
#
#   For each head shape and each build in turn, a fresh exporter; HEAD_ROUNDS
#   rounds (default 3), each of HEAD_CONNECTIONS new keep-alive connections
#   (default 40) that each send one request head for the greeting page, read
#   the answer and stay open, so that the connections of every round are open
#   at the end; then all are closed. Shapes: "empty": 1 MiB of empty "a:"
#   fields (262,136 fields); "most": the most fields a head may hold now,
#   16,448 (Host and 16,447 "a:"); "full": 1 MiB in 16,000 fields of 64
#   bytes. Prints, per build and shape, the answers' statuses, how many
#   connections the exporter kept open, its resident memory (VmRSS) at start
#   and after each round, its peak (VmHWM, reset after start when permitted)
#   and VmRSS once all are closed.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ "${1:-}" = heads ]; then
  shift
  [ $# -gt 0 ] || { echo "idle_memory.sh heads: name at least one exporter" >&2; exit 2; }
  for exporter in "$@"; do
    [ -x "$exporter" ] || { echo "idle_memory.sh: no exporter at $exporter" >&2; exit 1; }
  done
  source "$here/../scripts/lib/packages.sh"
  command -v python3 >/dev/null 2>&1 || ensure_packages python3-minimal
  work="$(mktemp -d -t tavrin-bench.XXXXXX)"
  exporter_pid=""
  source "$here/lib.sh"
  trap bench_cleanup EXIT
  python3 - "${HEAD_CONNECTIONS:-40}" "${HEAD_ROUNDS:-3}" "$work" "$@" <<'PY'
import os, socket, subprocess, sys, time

connections, rounds, work, exporters = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4:]
LIMIT = 1048576
START = b"GET / HTTP/1.1\r\nHost: bench\r\n"

def head(shape):
    if shape == "empty":
        fields = (LIMIT - len(START) - 2) // 4
        return START + b"a:\r\n" * fields + b"\r\n"
    if shape == "most":
        return START + b"a:\r\n" * 16447 + b"\r\n"
    field = b"X-Pad: " + b"v" * 55 + b"\r\n"  # 64 bytes
    return START + field * 16000 + b"\r\n"

def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def answer(sock):
    """The status of one answer, read whole (the greeting's body or the 431's)."""
    data = b""
    sock.settimeout(30)
    while True:
        try:
            chunk = sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            break
        data += chunk
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            length = 0
            for line in data[:end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if data.startswith(b"HTTP/1.1 431") and data.endswith(b"Too Large"):
                break
            if len(data) >= end + 4 + length and not data.startswith(b"HTTP/1.1 431"):
                break
    return data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/") else "none"

def still_open(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)

def run(exporter, shape):
    port = free_port()
    err = open(os.path.join(work, "exporter.err"), "ab")
    proc = subprocess.Popen([exporter, "-listen-port", f"127.0.0.1:{port}"], stderr=err)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.05)
        start_rss = status(proc.pid, "VmRSS")
        try:
            with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass
        payload = head(shape)
        socks, statuses, after_round = [], {}, []
        for _ in range(rounds):
            for _ in range(connections):
                s = socket.create_connection(("127.0.0.1", port))
                try:
                    s.sendall(payload)
                except OSError:
                    pass
                code = answer(s)
                statuses[code] = statuses.get(code, 0) + 1
                socks.append(s)
            time.sleep(1.0)  # the 431's lingering close, and the threads settled
            after_round.append(status(proc.pid, "VmRSS"))
        kept = sum(still_open(s) for s in socks)
        peak = status(proc.pid, "VmHWM")
        for s in socks:
            s.close()
        time.sleep(1.0)
        closed_rss = status(proc.pid, "VmRSS")
        shown = ", ".join(f"{n} x {c}" for c, n in sorted(statuses.items()))
        print(f"| {exporter} | {shape} ({len(payload):,} bytes) | {shown} | {kept} | "
              f"{start_rss:,} | {' / '.join(f'{r:,}' for r in after_round)} | {peak:,} | "
              f"{closed_rss:,} |", flush=True)
    finally:
        proc.kill()
        proc.wait()

print(f"{rounds} rounds of {connections} keep-alive connections per run, one head each (kB)")
print("| build | head | answers | kept open | VmRSS at start | VmRSS after each round "
      "| VmHWM | VmRSS, all closed |")
print("|---|---|---|---|---|---|---|---|")
for shape in ("empty", "most", "full"):
    for exporter in exporters:
        run(exporter, shape)
PY
  exit
fi
exporter="${1:-$here/../build/tavrin-exporter}"
idle="${IDLE_CONNECTIONS:-2000}"
rounds="${ROUNDS:-1}"

source "$here/../scripts/lib/packages.sh"
command -v python3 >/dev/null 2>&1 || ensure_packages python3-minimal
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null 2>&1 || ensure_packages nginx-light
[ -x "$exporter" ] || { echo "idle_memory.sh: no exporter at $exporter (build it first)" >&2; exit 1; }

# Room for the connections on both ends.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((idle + 64)) ]; then
  echo "idle_memory.sh: descriptor limit $(ulimit -n) is below $((idle + 64))" >&2
  exit 1
fi

work="$(mktemp -d -t tavrin-bench.XXXXXX)"
source "$here/lib.sh"
trap bench_cleanup EXIT

# A stable management API: nginx serving a 100-record listing page.
listing_upstream 100

port="$(free_port)"
"$exporter" -listen-port "127.0.0.1:$port" -url "http://127.0.0.1:$upstream_port" \
  -consumer bench_queue 2>"$work/exporter.err" &
exporter_pid=$!
wait_for_port "$port"

python3 - "$exporter_pid" "$port" "$idle" "$rounds" <<'PY'
import http.client, os, socket, sys, time

pid, port, idle, rounds = (int(a) for a in sys.argv[1:5])
REQUEST = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
GREETING = (b"Welcome to TAVRIN RabbitMQ exporter version:  1.0\n"
            b"The metrics are available here: /metrics \n")

def status(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])

def fds():
    return len(os.listdir(f"/proc/{pid}/fd"))

def state():
    return status("VmRSS"), status("Threads"), fds()

def show(what, s):
    print(f"{what:<44} VmRSS {s[0]:>7,} kB  threads {s[1]:>5,}  fds {s[2]:>5,}")

def settled(limit=10.0):
    """Threads and descriptors once they stop changing (3 samples 100 ms apart)."""
    deadline = time.time() + limit
    last, same = state(), 0
    while same < 3 and time.time() < deadline:
        time.sleep(0.1)
        now = state()
        same = same + 1 if now[1:] == last[1:] else 0
        last = now
    return last

def greeting(sock):
    sock.sendall(REQUEST)
    data = b""
    while not data.endswith(b"/metrics \n"):
        chunk = sock.recv(4096)
        if not chunk:
            raise SystemExit("connection closed before the greeting")
        data += chunk
    return data

def scrape():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/metrics")
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body.count(b"\n")

failed = []
def check(ok, what):
    if not ok:
        failed.append(what)
    return "ok" if ok else "FAILED"

show("after start", settled())
code, lines = scrape()
print(f"first scrape: status {code}, {lines} lines: {check(code == 200 and lines == 100, 'first scrape')}")
base = settled()
show("after a first scrape (idle state)", base)

for rnd in range(1, rounds + 1):
    label = f" (round {rnd})" if rounds > 1 else ""
    conns = []
    for _ in range(idle):
        s = socket.create_connection(("127.0.0.1", port))
        greeting(s)
        conns.append(s)
    deadline = time.time() + 30
    while status("Threads") < base[1] + idle and time.time() < deadline:
        time.sleep(0.05)
    show(f"{idle} idle keep-alive connections{label}", settled())

    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        answer = greeting(s)
    ok = answer.startswith(b"HTTP/1.1 200 OK\r\n") and answer.endswith(b"\r\n\r\n" + GREETING)
    print(f"new client meanwhile: greeting {check(ok, 'greeting')} "
          f"in {(time.perf_counter() - start) * 1000:.1f} ms")
    start = time.perf_counter()
    code, lines = scrape()
    print(f"scrape meanwhile: status {code}, {lines} lines: "
          f"{check(code == 200 and lines == 100, 'scrape')} "
          f"in {(time.perf_counter() - start) * 1000:.1f} ms")

    for s in conns:
        s.close()
    start = time.time()
    deadline = start + 30
    while (status("Threads") != base[1] or fds() != base[2]) and time.time() < deadline:
        time.sleep(0.05)
    waited = time.time() - start
    after = settled()
    show(f"after closing them all{label}", after)
    print(f"threads back to {after[1]} (idle state {base[1]}) and fds to {after[2]} "
          f"(idle state {base[2]}) within {waited:.1f} s: "
          f"{check(after[1:] == base[1:], 'nothing left behind')}")
if failed:
    print("FAILED: " + ", ".join(failed))
sys.exit(1 if failed else 0)
PY

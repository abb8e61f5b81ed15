#!/usr/bin/env bash
# Resident memory of the exporter: after start, and with 2,000 idle
# keep-alive connections open (each has had one answer), while a new client
# is still served the greeting page.
#
#   bench/idle_memory.sh [path/to/tavrin-exporter]
#
# Environment: IDLE_CONNECTIONS (default 2000).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exporter="${1:-$here/../build/tavrin-exporter}"
idle="${IDLE_CONNECTIONS:-2000}"

if ! command -v python3 >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get install -y python3-minimal >/dev/null || { apt-get update >/dev/null && apt-get install -y python3-minimal >/dev/null; }
  else
    echo "idle_memory.sh: python3 is missing (Debian package python3-minimal)" >&2
    exit 1
  fi
fi
[ -x "$exporter" ] || { echo "idle_memory.sh: no exporter at $exporter (build it first)" >&2; exit 1; }

# Room for the connections on both ends.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((idle + 64)) ]; then
  echo "idle_memory.sh: descriptor limit $(ulimit -n) is below $((idle + 64))" >&2
  exit 1
fi

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

port="$(free_port)"
"$exporter" -listen-port "127.0.0.1:$port" 2>/dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

python3 - "$pid" "$port" "$idle" <<'PY'
import socket, sys, time

pid, port, idle = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
REQUEST = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"

def status(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return line.split()[1]

def greeting(sock):
    sock.sendall(REQUEST)
    data = b""
    while not data.endswith(b"/metrics \n"):
        chunk = sock.recv(4096)
        if not chunk:
            raise SystemExit("connection closed before the greeting")
        data += chunk
    return data

# The one connection the start-up wait made is gone before measuring.
time.sleep(0.5)
print(f"after start:          VmRSS {status('VmRSS')} kB, threads {status('Threads')}")

conns = []
for _ in range(idle):
    s = socket.create_connection(("127.0.0.1", port))
    greeting(s)
    conns.append(s)
deadline = time.time() + 30
while int(status("Threads")) < idle + 1 and time.time() < deadline:
    time.sleep(0.05)
time.sleep(0.5)
print(f"{idle} idle keep-alive: VmRSS {status('VmRSS')} kB, threads {status('Threads')}")

start = time.perf_counter()
with socket.create_connection(("127.0.0.1", port)) as s:
    ok = greeting(s).startswith(b"HTTP/1.1 200 OK\r\n")
print(f"new client meanwhile: {'greeting served' if ok else 'FAILED'} "
      f"in {(time.perf_counter() - start) * 1000:.1f} ms")
for s in conns:
    s.close()
sys.exit(0 if ok else 1)
PY

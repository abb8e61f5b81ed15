#!/usr/bin/env bash
# Greeting page throughput: the exporter and nginx, in the same run, each
# serving the same 92 bytes on a loopback port to wrk with 64 keep-alive
# connections, 5 s each, in alternating order for 7 rounds. Prints both
# request rates and their ratio for every round, and the medians.
#
#   bench/greeting.sh [path/to/tavrin-exporter]
#
# Environment: DURATION (default 5s), ROUNDS (7), CONNECTIONS (64), THREADS (2).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exporter="${1:-$here/../build/tavrin-exporter}"
duration="${DURATION:-5s}"
rounds="${ROUNDS:-7}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-2}"

need() {
  local tool="$1" package="$2"
  command -v "$tool" >/dev/null 2>&1 && return 0
  if [ "$(id -u)" -eq 0 ]; then
    apt-get install -y "$package" >/dev/null || { apt-get update >/dev/null && apt-get install -y "$package" >/dev/null; }
  else
    echo "greeting.sh: $tool is missing (Debian package $package)" >&2
    exit 1
  fi
}
need wrk wrk
need curl curl
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null 2>&1 || need nginx nginx-light
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$exporter" ] || { echo "greeting.sh: no exporter at $exporter (build it first)" >&2; exit 1; }

work="$(mktemp -d)"
source "$here/lib.sh"
exporter_pid=""
cleanup() {
  [ -n "$exporter_pid" ] && kill "$exporter_pid" 2>/dev/null || true
  [ -n "$exporter_pid" ] && wait "$exporter_pid" 2>/dev/null || true
  nginx_stop
  rm -rf "$work"
}
trap cleanup EXIT

exporter_port="$(free_port)"
"$exporter" -listen-port "127.0.0.1:$exporter_port" 2>"$work/exporter.err" &
exporter_pid=$!
wait_for_port "$exporter_port"

# nginx serves the exporter's own greeting bytes as a static file.
mkdir -p "$work/root"
curl -s "http://127.0.0.1:$exporter_port/" >"$work/root/greeting.txt"
[ "$(wc -c <"$work/root/greeting.txt")" -eq 92 ] || { echo "greeting.sh: greeting is not 92 bytes" >&2; exit 1; }
nginx_port="$(free_port)"
nginx_start "$nginx_port" "$work/root"
cmp -s <(curl -s "http://127.0.0.1:$nginx_port/") "$work/root/greeting.txt" ||
  { echo "greeting.sh: nginx does not serve the greeting" >&2; exit 1; }

rate() {
  wrk -t"$threads" -c"$connections" -d"$duration" "http://127.0.0.1:$1/" >"$work/wrk.$1"
  awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.$1"
}

# Both rates drift by a quarter or more between runs of a few seconds on a
# shared machine: the two are measured in alternating order, round after
# round, and compared within each round.
echo "nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///') on port $nginx_port, exporter on port $exporter_port" >&2
printf '%-6s %14s %14s %8s\n' round "exporter req/s" "nginx req/s" ratio
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    exporter_rate="$(rate "$exporter_port")"
    nginx_rate="$(rate "$nginx_port")"
  else
    nginx_rate="$(rate "$nginx_port")"
    exporter_rate="$(rate "$exporter_port")"
  fi
  ratio=$(awk -v a="$exporter_rate" -v b="$nginx_rate" 'BEGIN { printf "%.2f", a / b }')
  printf '%-6s %14s %14s %8s\n' "$round" "$exporter_rate" "$nginx_rate" "$ratio"
  echo "$exporter_rate $nginx_rate $ratio" >>"$work/rounds.txt"
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "exporter: $(cut -d' ' -f1 "$work/rounds.txt" | median) req/s (median of $rounds rounds)"
echo "nginx:    $(cut -d' ' -f2 "$work/rounds.txt" | median) req/s"
echo "ratio:    $(cut -d' ' -f3 "$work/rounds.txt" | median) (median of the rounds' ratios; exporter / nginx; target 0.90 or better)"

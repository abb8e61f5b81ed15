#!/usr/bin/env bash
# Resident and private memory of the exporter right after start, after one
# scrape and after SCRAPES scrapes (default 1,000), for one or more builds
# side by side in one run, alternating over ROUNDS rounds (default 3).
#
#   bench/memory.sh [path/to/tavrin-exporter ...]
#
# Private memory is what the process alone holds: the Private_Dirty and
# Anonymous lines of /proc/PID/smaps_rollup; resident memory is VmRSS. The
# upstream is nginx serving a 100-record listing page, the scrapes come one
# after another over one keep-alive connection, and each must answer 200
# with 100 lines.
#
# PLUGIN=both measures each build twice in every round: as by default, then
# with RMQ_PROMETHEUS_URL set to the same nginx, which answers the unpaged
# listing (a bare array of the same 100 queues with the columns name, node,
# vhost and leader) and a Prometheus plugin's answer for them, as the broker
# and its plugin do; such an entry's name ends in "+p". PLUGIN=only measures
# the builds with the setting alone.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[ $# -gt 0 ] || set -- "$here/../build/tavrin-exporter"
scrapes="${SCRAPES:-1000}"
rounds="${ROUNDS:-3}"
plugin="${PLUGIN:-no}"
case $plugin in no | both | only) ;; *) echo "memory.sh: PLUGIN is no, both or only" >&2; exit 2 ;; esac

source "$here/../scripts/lib/packages.sh"
command -v python3 >/dev/null 2>&1 || ensure_packages python3-minimal
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null 2>&1 || ensure_packages nginx-light
for exporter in "$@"; do
  [ -x "$exporter" ] || { echo "memory.sh: no exporter at $exporter (build it first)" >&2; exit 1; }
done

work="$(mktemp -d -t tavrin-bench.XXXXXX)"
source "$here/lib.sh"
trap bench_cleanup EXIT

mkdir -p "$work/upstream"
plugin_listing 100 "$work/upstream"
listing_upstream 100

# One line: "rss_kB private_dirty_kB anonymous_kB".
memory() {
  local rss
  rss=$(proc_field "$1" VmRSS)
  awk -v rss="$rss" '$1 == "Private_Dirty:" { p = $2 } $1 == "Anonymous:" { a = $2 }
    END { print rss, p, a }' "/proc/$1/smaps_rollup"
}

scrape_n() {
  python3 - "$1" "$2" <<'PY'
import http.client, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
conn = http.client.HTTPConnection("127.0.0.1", port)
for _ in range(count):
    conn.request("GET", "/metrics")
    answer = conn.getresponse()
    body = answer.read()
    lines = body.count(b"\n")
    if answer.status != 200 or lines != 100:
        sys.exit(f"scrape answered {answer.status} with {lines} lines")
PY
}

# Each build is named by a letter in the table, "+p" when it runs with the
# setting.
letters=(A B C D E F G H)
entries=() settings=() names=()
for i in $(seq 0 $(($# - 1))); do
  args=("$@")
  echo "${letters[$i]}: ${args[$i]}"
  if [ "$plugin" != only ]; then entries+=("${args[$i]}") settings+=("") names+=("${letters[$i]}"); fi
  if [ "$plugin" != no ]; then
    entries+=("${args[$i]}") settings+=("http://127.0.0.1:$upstream_port") names+=("${letters[$i]}+p")
  fi
done
[ "$plugin" = no ] || echo "+p: with RMQ_PROMETHEUS_URL=http://127.0.0.1:$upstream_port"
printf '%-5s %-5s %-10s %8s %8s %8s\n' round build state "RSS kB" "PrivD kB" "Anon kB"
for round in $(seq 1 "$rounds"); do
  for index in $(seq 0 $((${#entries[@]} - 1))); do
    exporter=${entries[$index]}
    name=${names[$index]}
    port="$(free_port)"
    RMQ_PROMETHEUS_URL=${settings[$index]} "$exporter" -listen-port "127.0.0.1:$port" \
      -url "http://127.0.0.1:$upstream_port" -consumer bench_queue 2>"$work/exporter.err" &
    exporter_pid=$!
    wait_for_port "$port"
    sleep 0.2
    read -r rss priv anon < <(memory "$exporter_pid")
    printf '%-5s %-5s %-10s %8s %8s %8s\n' "$round" "$name" start "$rss" "$priv" "$anon"
    scrape_n "$port" 1
    read -r rss priv anon < <(memory "$exporter_pid")
    printf '%-5s %-5s %-10s %8s %8s %8s\n' "$round" "$name" 1 "$rss" "$priv" "$anon"
    scrape_n "$port" $((scrapes - 1))
    read -r rss priv anon < <(memory "$exporter_pid")
    printf '%-5s %-5s %-10s %8s %8s %8s\n' "$round" "$name" "$scrapes" "$rss" "$priv" "$anon"
    kill "$exporter_pid"
    wait "$exporter_pid" 2>/dev/null || true
    exporter_pid=""
  done
done

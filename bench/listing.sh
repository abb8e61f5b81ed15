#!/usr/bin/env bash
# The whole listing on the real broker, in one run:
#
#   bench/listing.sh [exporter]
#
# A private RabbitMQ broker with its management and Prometheus plugins and
# QUEUES matching queues (default 10,000) among QUEUES + OTHERS (default
# 2,000 more), declared in one definitions import. Then:
#   1. ROUNDS rounds (default 5), in alternating order: the exporter's scrape
#      of all matching queues (curl's total time, lines counted) against a
#      direct client making the same requests keep-alive (one curl process:
#      page 1 in the default page size, then every page of 500, gzip, the
#      same credentials), and the broker's own
#      /metrics/detailed?family=queue_consumer_count for reference.
#   2. The exporter's peak resident memory (VmHWM, reset before the scrape
#      with /proc/PID/clear_refs) and CPU time (utime + stime) of one scrape;
#      resident memory after 1 scrape and after SCRAPES scrapes (default 100).
#   3. A Prometheus server (Debian package prometheus, its own config and
#      data folder on a loopback port) scraping the exporter every
#      SCRAPE_INTERVAL (default 15s) with SCRAPE_TIMEOUT (default 10s, its
#      own default): `up` and the number of series; then the
#      broker's Erlang VM paused (SIGSTOP) for PAUSED seconds (default 180),
#      the exporter's threads and descriptors and `up` sampled every 15 s;
#      then resumed (SIGCONT) until `up` is 1 again.
#
# Environment: ROUNDS, SCRAPES, PAUSED, QUEUES, OTHERS, SCRAPE_INTERVAL,
# SCRAPE_TIMEOUT; PARTS, the parts to run (default "1 2 3"); the broker's node and
# ports from TAVRIN_BROKER_NODE, TAVRIN_EPMD_PORT, BROKER_AMQP_PORT (default
# 29672), BROKER_MANAGEMENT_PORT (default 29682). Run as root (the broker
# runs as root).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exporter=${1:-$here/../build/tavrin-exporter}
rounds=${ROUNDS:-5}
scrapes=${SCRAPES:-100}
paused=${PAUSED:-180}
queues=${QUEUES:-10000}
others=${OTHERS:-2000}
parts=${PARTS:-1 2 3}
interval=${SCRAPE_INTERVAL:-15s}
timeout=${SCRAPE_TIMEOUT:-10s}
[ -x "$exporter" ] || { echo "listing.sh: no exporter at $exporter (build it first)" >&2; exit 1; }

source "$here/../scripts/lib/packages.sh"
source "$here/../scripts/lib/broker.sh"
source "$here/../scripts/lib/rsyslog.sh"
source "$here/lib.sh"
ensure_packages curl python3-minimal rabbitmq-server rsyslog prometheus

work=$(mktemp -d /tmp/tavrin-bench.XXXXXX)
chmod 755 "$work"
exporter_pid="" prometheus_pid="" beam_pid=""
cleanup() {
  set +e
  [ -n "$beam_pid" ] && kill -CONT "$beam_pid" 2>/dev/null
  [ -n "$prometheus_pid" ] && kill "$prometheus_pid" 2>/dev/null && wait "$prometheus_pid" 2>/dev/null
  [ -n "$exporter_pid" ] && kill "$exporter_pid" 2>/dev/null && wait "$exporter_pid" 2>/dev/null
  broker_stop
  rsyslog_stop
  rm -rf "$work"
}
trap cleanup EXIT

# Every scrape opens the system log; give it a daemon when the host has none.
[ -S /dev/log ] || rsyslog_start "$work/syslog" >/dev/null

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

echo "== broker with $queues matching queues among $((queues + others))"
TAVRIN_BROKER_NODE=${TAVRIN_BROKER_NODE:-tavrin-listing@localhost} TAVRIN_BROKER_PLUGINS=rabbitmq_prometheus \
  broker_start "$work/broker" "${BROKER_AMQP_PORT:-29672}" "${BROKER_MANAGEMENT_PORT:-29682}"
beam_pid=$(cat "$work/broker/rabbit.pid")
auth="$TAVRIN_BROKER_USER:$TAVRIN_BROKER_PASSWORD"
python3 - "$queues" "$others" >"$work/definitions.json" <<'PY'
import json, sys
queues, others = int(sys.argv[1]), int(sys.argv[2])
names = ["bench_listing_%05d" % i for i in range(queues)] + ["bench_other_%05d" % i for i in range(others)]
print(json.dumps({"queues": [{"name": n, "vhost": "/", "durable": False, "auto_delete": False,
                              "arguments": {}} for n in names]}))
PY
t0=$(now)
curl -fsS -u "$auth" -H 'content-type: application/json' -X POST --data-binary @"$work/definitions.json" \
  "$TAVRIN_BROKER_URL/api/definitions" >/dev/null
echo "declared in $(elapsed "$t0" "$(now)") s"
filtered() {
  curl -fsS -u "$auth" "$TAVRIN_BROKER_URL/api/queues?page=1&name=bench_listing" |
    python3 -c 'import json, sys; p = json.load(sys.stdin); print(p["filtered_count"], p["page_count"])'
}
read -r count pages < <(filtered)
echo "the broker lists $count matching queues, $pages pages of 100"
[ "$count" -eq "$queues" ] || { echo "listing.sh: expected $queues matching queues" >&2; exit 1; }

exporter_port=$(free_port)
RMQ_PASSWORD=$TAVRIN_BROKER_PASSWORD "$exporter" -listen-port "127.0.0.1:$exporter_port" \
  -url "$TAVRIN_BROKER_URL" -username "$TAVRIN_BROKER_USER" -consumer bench_listing 2>"$work/exporter.err" &
exporter_pid=$!
wait_for_port "$exporter_port"

# One scrape: "seconds lines status".
scrape() {
  local out
  out=$(curl -sS -o "$work/scrape.txt" -w '%{time_total} %{http_code}' "http://127.0.0.1:$exporter_port/metrics")
  echo "${out% *} $(wc -l <"$work/scrape.txt") ${out#* }"
}
# The same requests straight to the broker, one curl process, keep-alive.
pages500=$(((queues + 499) / 500))
urls=("$TAVRIN_BROKER_URL/api/queues?page=1&name=bench_listing")
for ((n = 1; n <= pages500; n++)); do
  urls+=("$TAVRIN_BROKER_URL/api/queues?page=$n&page_size=500&name=bench_listing")
done
direct() {
  local t
  t=$(now)
  curl -fsS --compressed -u "$auth" "${urls[@]}" >"$work/direct.txt"
  echo "$(elapsed "$t" "$(now)") $(grep -o '"name":"bench_listing_[0-9]*"' "$work/direct.txt" | wc -l)"
}
broker_own() {
  curl -sS -o "$work/own.txt" -w '%{time_total}' \
    "$TAVRIN_BROKER_PROMETHEUS_URL/metrics/detailed?family=queue_consumer_count"
  echo " $(grep -c '^rabbitmq_detailed_queue_consumers{' "$work/own.txt")"
}

read -r s lines status < <(scrape)
echo "first scrape: $s s, status $status, $lines lines"
[ "$lines" -eq "$queues" ] || { echo "listing.sh: the exporter gave $lines lines" >&2; exit 1; }

if [[ " $parts " == *" 1 "* ]]; then
echo "== 1. scrape time, $rounds alternating rounds (${#urls[@]} requests each way)"
printf '%-6s %10s %10s %8s %12s\n' round exporter direct ratio "broker own"
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then
    read -r e elines _ < <(scrape); read -r d dnames < <(direct)
  else
    read -r d dnames < <(direct); read -r e elines _ < <(scrape)
  fi
  read -r o olines < <(broker_own)
  [ "$elines" -eq "$queues" ] || echo "round $round: the exporter gave $elines lines"
  ratio=$(awk -v a="$e" -v b="$d" 'BEGIN { printf "%.3f", a / b }')
  printf '%-6s %10s %10s %8s %12s\n' "$round" "$e" "$d" "$ratio" "$o"
  echo "$e $d $ratio $o" >>"$work/rounds.txt"
done
echo "direct client: $dnames queue records over ${#urls[@]} requests; broker's own: $olines series"
printf 'median: exporter %s s, direct %s s, ratio %s (target 1.05 or less), broker own %s s\n' \
  "$(cut -d' ' -f1 "$work/rounds.txt" | median)" "$(cut -d' ' -f2 "$work/rounds.txt" | median)" \
  "$(cut -d' ' -f3 "$work/rounds.txt" | median)" "$(cut -d' ' -f4 "$work/rounds.txt" | median)"
fi

if [[ " $parts " == *" 2 "* ]]; then
echo "== 2. memory and CPU time"
echo 5 >"/proc/$exporter_pid/clear_refs"
before_rss=$(proc_field "$exporter_pid" VmRSS)
c0=$(cpu_ticks "$exporter_pid")
read -r s lines _ < <(scrape)
c1=$(cpu_ticks "$exporter_pid")
tick=$(getconf CLK_TCK)
echo "one scrape ($lines lines, $s s): VmRSS before $before_rss kB, peak VmHWM $(proc_field "$exporter_pid" VmHWM) kB," \
  "CPU time $(awk -v t=$((c1 - c0)) -v h="$tick" 'BEGIN { printf "%.2f", t / h }') s (utime + stime)"
after_one=$(proc_field "$exporter_pid" VmRSS)
t0=$(now)
for ((i = 1; i < scrapes; i++)); do
  read -r s lines status < <(scrape)
  [ "$lines" -eq "$queues" ] || echo "scrape $i: status $status, $lines lines"
done
echo "VmRSS after 1 scrape $after_one kB; after $scrapes scrapes $(proc_field "$exporter_pid" VmRSS) kB" \
  "(the $((scrapes - 1)) took $(elapsed "$t0" "$(now)") s); threads $(proc_field "$exporter_pid" Threads)," \
  "descriptors $(open_fds "$exporter_pid")"
fi

[[ " $parts " == *" 3 "* ]] || exit 0
echo "== 3. Prometheus scraping every $interval, timeout $timeout"
prometheus_port=$(free_port)
mkdir -p "$work/prometheus"
cat >"$work/prometheus/prometheus.yml" <<YML
global:
  scrape_interval: $interval
  scrape_timeout: $timeout
scrape_configs:
  - job_name: exporter
    static_configs:
      - targets: ['127.0.0.1:$exporter_port']
YML
prometheus --config.file="$work/prometheus/prometheus.yml" --storage.tsdb.path="$work/prometheus/data" \
  --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus/log" 2>&1 &
prometheus_pid=$!
wait_for_port "$prometheus_port"
query() {
  curl -fsS "http://127.0.0.1:$prometheus_port/api/v1/query" --data-urlencode "query=$1" |
    python3 -c 'import json, sys; r = json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "none")'
}
# Waits (at most $2 s) until `up` is $1; prints the seconds waited.
wait_up() {
  local t i
  t=$(now)
  for ((i = 0; i < $2; i++)); do
    [ "$(query up)" = "$1" ] && { elapsed "$t" "$(now)"; return 0; }
    sleep 1
  done
  echo "never"
}
cycle=$(( ${interval%s} + ${timeout%s} ))
echo "up is 1 after $(wait_up 1 $((4 * cycle))) s; series: $(query 'count(ecallmgr_fs_conferences_shared)');" \
  "scrape took $(query scrape_duration_seconds) s"
sleep "$cycle"
echo "after the next scrape: up $(query up), series $(query 'count(ecallmgr_fs_conferences_shared)')," \
  "scrape took $(query scrape_duration_seconds) s"
idle_threads=$(proc_field "$exporter_pid" Threads) idle_fds=$(open_fds "$exporter_pid")
echo "exporter before the pause: $idle_threads threads, $idle_fds descriptors"
kill -STOP "$beam_pid"
paused_at=$(now)
echo "broker VM (pid $beam_pid) paused"
printf '%-8s %8s %12s %4s\n' seconds threads descriptors up
for ((t = 15; t <= paused; t += 15)); do
  sleep 15
  printf '%-8s %8s %12s %4s\n' "$(elapsed "$paused_at" "$(now)")" "$(proc_field "$exporter_pid" Threads)" \
    "$(open_fds "$exporter_pid")" "$(query up)"
done
kill -CONT "$beam_pid"
# A broker resumed after minutes catches up on its statistics first, and its
# listing is slower for a while: wait up to 12 scrape cycles.
echo "broker VM resumed; up is 1 after $(wait_up 1 $((12 * cycle))) s;" \
  "series: $(query 'count(ecallmgr_fs_conferences_shared)'); scrape took $(query scrape_duration_seconds) s"
echo "exporter afterwards: $(proc_field "$exporter_pid" Threads) threads, $(open_fds "$exporter_pid") descriptors"

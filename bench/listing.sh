#!/usr/bin/env bash
# The whole listing on the real broker, in one run:
#
#   bench/listing.sh [exporter]
#
# A private RabbitMQ broker with its management and Prometheus plugins (the
# management statistics on) and QUEUES matching queues (default 10,000)
# among QUEUES + OTHERS (default 2,000 more), declared in one definitions
# import. Two processes of the exporter: one as it runs by default (the paged
# listing and its counts) and one with RMQ_PROMETHEUS_URL set to the
# broker's plugin. Then:
#   1. ROUNDS rounds (default 5), the four parties in alternating order
#      (forwards in odd rounds, backwards in even ones):
#      - the exporter without the setting: its scrape of all matching queues
#        (curl's total time, lines counted);
#      - a direct client making the same requests keep-alive (one curl
#        process: page 1 in the default page size, then every page of 500,
#        gzip, the same credentials; wall time);
#      - the exporter with the setting (curl's total time, lines counted);
#      - a direct client making that exporter's two requests at once (one
#        curl process, --parallel): the unpaged listing
#        /api/queues?disable_stats=true&columns=name,node,vhost,leader&name=...
#        with the same credentials and Accept-Encoding: gzip, and the plugin's
#        /metrics/detailed?family=queue_consumer_count with
#        Accept: text/plain;version=0.0.4 and Accept-Encoding: gzip; its time
#        is the longer of the two transfers' total times (curl's own, which
#        leave out starting the process), its wall time is shown beside;
#      and the broker's own /metrics/detailed?family=queue_consumer_count
#      alone for reference.
#   2. For each of the two exporters: peak resident memory (VmHWM, reset
#      before the scrape with /proc/PID/clear_refs) and CPU time (utime +
#      stime) of one scrape; resident memory after 1 scrape and after SCRAPES
#      scrapes (default 100).
#   3. A Prometheus server (Debian package prometheus, its own config and
#      data folder on a loopback port) scraping the exporter without the
#      setting every SCRAPE_INTERVAL (default 15s) with SCRAPE_TIMEOUT
#      (default 10s, its own default): `up` and the number of series; then the
#      broker's Erlang VM paused (SIGSTOP) for PAUSED seconds (default 180),
#      the exporter's threads and descriptors and `up` sampled every 15 s;
#      then resumed (SIGCONT) until `up` is 1 again.
#
# Environment: ROUNDS, SCRAPES, PAUSED, QUEUES, OTHERS, SCRAPE_INTERVAL,
# SCRAPE_TIMEOUT; PARTS, the parts to run (default "1 2 3"); the broker's node and
# ports from TAVRIN_BROKER_NODE, TAVRIN_EPMD_PORT, BROKER_AMQP_PORT (default
# 29672), BROKER_MANAGEMENT_PORT (default 29682; its Prometheus plugin on that
# port + 10). Run as root (the broker runs as root).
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
exporter_pid="" plugin_exporter_pid="" prometheus_pid="" beam_pid=""
cleanup() {
  set +e
  [ -n "$beam_pid" ] && kill -CONT "$beam_pid" 2>/dev/null
  [ -n "$prometheus_pid" ] && kill "$prometheus_pid" 2>/dev/null && wait "$prometheus_pid" 2>/dev/null
  [ -n "$exporter_pid" ] && kill "$exporter_pid" 2>/dev/null && wait "$exporter_pid" 2>/dev/null
  [ -n "$plugin_exporter_pid" ] && kill "$plugin_exporter_pid" 2>/dev/null && wait "$plugin_exporter_pid" 2>/dev/null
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
plugin_exporter_port=$(free_port)
RMQ_PROMETHEUS_URL=$TAVRIN_BROKER_PROMETHEUS_URL RMQ_PASSWORD=$TAVRIN_BROKER_PASSWORD "$exporter" \
  -listen-port "127.0.0.1:$plugin_exporter_port" -url "$TAVRIN_BROKER_URL" -username "$TAVRIN_BROKER_USER" \
  -consumer bench_listing 2>"$work/plugin-exporter.err" &
plugin_exporter_pid=$!
wait_for_port "$exporter_port"
wait_for_port "$plugin_exporter_port"

# One scrape of the exporter on PORT (default the one without the setting):
# "seconds lines status".
scrape() {
  local out
  out=$(curl -sS -o "$work/scrape.txt" -w '%{time_total} %{http_code}' "http://127.0.0.1:${1:-$exporter_port}/metrics")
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
# The two requests of the exporter with the setting, straight to the broker
# and its plugin at once: "seconds wall_seconds listing_seconds
# plugin_seconds matching_records plugin_series", seconds being the longer
# transfer's total time.
unpaged_url="$TAVRIN_BROKER_URL/api/queues?disable_stats=true&columns=name,node,vhost,leader&name=bench_listing"
plugin_url="$TAVRIN_BROKER_PROMETHEUS_URL/metrics/detailed?family=queue_consumer_count"
direct_plugin() {
  local t times wall
  t=$(now)
  times=$(curl --no-progress-meter -fsS --parallel --parallel-immediate \
    -u "$auth" -H 'Accept-Encoding: gzip' -o "$work/unpaged.body" -w 'listing %{time_total}\n' "$unpaged_url" \
    --next -fsS -H 'Accept: text/plain;version=0.0.4' -H 'Accept-Encoding: gzip' -o "$work/plugin.body" \
    -w 'plugin %{time_total}\n' "$plugin_url")
  wall=$(elapsed "$t" "$(now)")
  echo "$(awk '{ print $2 }' <<<"$times" | sort -n | tail -1) $wall" \
    "$(awk '$1 == "listing" { print $2 }' <<<"$times") $(awk '$1 == "plugin" { print $2 }' <<<"$times")" \
    "$(gzip -dcf "$work/unpaged.body" | grep -o '"name":"[^"]*bench_listing[^"]*"' | wc -l)" \
    "$(gzip -dcf "$work/plugin.body" | grep -c '^rabbitmq_detailed_queue_consumers{')"
}
broker_own() {
  curl -sS -o "$work/own.txt" -w '%{time_total}' \
    "$TAVRIN_BROKER_PROMETHEUS_URL/metrics/detailed?family=queue_consumer_count"
  echo " $(grep -c '^rabbitmq_detailed_queue_consumers{' "$work/own.txt")"
}

# The plugin's counts of queues declared a moment ago follow their
# statistics timer: the first scrapes with the setting may lack them.
for i in $(seq 1 100); do
  read -r s lines status < <(scrape "$plugin_exporter_port")
  [ "$lines" -eq "$queues" ] && break
  sleep 1
done
echo "first scrape with the setting: $s s, status $status, $lines lines"
[ "$lines" -eq "$queues" ] || { echo "listing.sh: the exporter with the setting gave $lines lines" >&2; exit 1; }
read -r s lines status < <(scrape)
echo "first scrape: $s s, status $status, $lines lines"
[ "$lines" -eq "$queues" ] || { echo "listing.sh: the exporter gave $lines lines" >&2; exit 1; }

if [[ " $parts " == *" 1 "* ]]; then
echo "== 1. scrape time, $rounds alternating rounds (${#urls[@]} requests each way without the setting, 2 with it)"
printf '%-6s %9s %9s %7s | %9s %9s %9s %9s %9s %7s | %8s | %9s\n' round exporter direct ratio \
  "+setting" direct2 "(wall)" "(listing)" "(plugin)" ratio speedup "plugin"
party() {
  case $1 in
  0) read -r e elines _ < <(scrape) ;;
  1) read -r d dnames < <(direct) ;;
  2) read -r p plines _ < <(scrape "$plugin_exporter_port") ;;
  3) read -r q qwall ql qp qnames qseries < <(direct_plugin) ;;
  esac
}
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order="0 1 2 3"; else order="3 2 1 0"; fi
  for k in $order; do party "$k"; done
  read -r o olines < <(broker_own)
  [ "$elines" -eq "$queues" ] || echo "round $round: the exporter gave $elines lines"
  [ "$plines" -eq "$queues" ] || echo "round $round: the exporter with the setting gave $plines lines"
  ratio=$(awk -v a="$e" -v b="$d" 'BEGIN { printf "%.3f", a / b }')
  ratio2=$(awk -v a="$p" -v b="$q" 'BEGIN { printf "%.3f", a / b }')
  speedup=$(awk -v a="$e" -v b="$p" 'BEGIN { printf "%.1f", a / b }')
  printf '%-6s %9s %9s %7s | %9s %9s %9s %9s %9s %7s | %8s | %9s\n' "$round" "$e" "$d" "$ratio" \
    "$p" "$q" "$qwall" "$ql" "$qp" "$ratio2" "$speedup" "$o"
  echo "$e $d $ratio $o $p $q $qwall $ratio2 $speedup $ql $qp" >>"$work/rounds.txt"
done
echo "direct client: $dnames queue records over ${#urls[@]} requests; with the setting's requests:" \
  "$qnames matching records in the unpaged listing, $qseries plugin series; broker's own: $olines series"
col() { cut -d' ' -f"$1" "$work/rounds.txt" | median; }
printf 'median without the setting: exporter %s s, direct %s s, ratio %s\n' "$(col 1)" "$(col 2)" "$(col 3)"
printf 'median with the setting: exporter %s s, direct %s s (wall %s s; listing %s s, plugin %s s), ratio %s (target 1.2 or less)\n' \
  "$(col 5)" "$(col 6)" "$(col 7)" "$(col 10)" "$(col 11)" "$(col 8)"
printf 'median speedup of the setting (without / with, per round): %s (target 10 or more); broker own %s s\n' \
  "$(col 9)" "$(col 4)"
fi

if [[ " $parts " == *" 2 "* ]]; then
echo "== 2. memory and CPU time"
tick=$(getconf CLK_TCK)
for which in without with; do
  if [ "$which" = without ]; then pid=$exporter_pid port=$exporter_port; else pid=$plugin_exporter_pid port=$plugin_exporter_port; fi
  echo 5 >"/proc/$pid/clear_refs"
  before_rss=$(proc_field "$pid" VmRSS)
  c0=$(cpu_ticks "$pid")
  read -r s lines _ < <(scrape "$port")
  c1=$(cpu_ticks "$pid")
  echo "$which the setting, one scrape ($lines lines, $s s): VmRSS before $before_rss kB," \
    "peak VmHWM $(proc_field "$pid" VmHWM) kB," \
    "CPU time $(awk -v t=$((c1 - c0)) -v h="$tick" 'BEGIN { printf "%.2f", t / h }') s (utime + stime)"
  after_one=$(proc_field "$pid" VmRSS)
  t0=$(now)
  for ((i = 1; i < scrapes; i++)); do
    read -r s lines status < <(scrape "$port")
    [ "$lines" -eq "$queues" ] || echo "scrape $i: status $status, $lines lines"
  done
  echo "$which the setting: VmRSS after 1 scrape $after_one kB; after $scrapes scrapes $(proc_field "$pid" VmRSS) kB" \
    "(the $((scrapes - 1)) took $(elapsed "$t0" "$(now)") s); threads $(proc_field "$pid" Threads)," \
    "descriptors $(open_fds "$pid")"
done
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

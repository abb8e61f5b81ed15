#!/usr/bin/env bash
# Scrape benchmarks, each in one run, on loopback:
#
#   bench/scrape.sh latency [exporter]  a private RabbitMQ broker with 5 matching
#       queues: wrk with one keep-alive connection for DURATION against the
#       exporter's /metrics and against the same management API address
#       (same Authorization and Accept-Encoding), median and p99 of each, in
#       alternating order for ROUNDS rounds; the median of the rounds.
#   bench/scrape.sh rate [exporter]     nginx serving a 100-record page as
#       /api/queues: wrk with 8 keep-alive scrapers for DURATION, scrapes/s.
#   bench/scrape.sh memory [exporter]   same upstream, one exporter process:
#       resident memory after 1,000 scrapes and after 100,000 (8 scrapers).
#   bench/scrape.sh soak [exporter]     same upstream: 100,000 scrapes by 16
#       scrapers, resident memory, descriptors and threads every 10,000.
#
# Environment: DURATION (default 10s; 5s per run for latency), ROUNDS (latency:
# default 7). Run as root (the broker runs as root).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mode=${1:-}
exporter=${2:-$here/../build/tavrin-exporter}
duration=${DURATION:-10s}
[ "$mode" = latency ] && duration=${DURATION:-5s}
rounds=${ROUNDS:-7}
case $mode in latency | rate | memory | soak) ;; *)
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
  ;;
esac
[ -x "$exporter" ] || { echo "scrape.sh: no exporter at $exporter (build it first)" >&2; exit 1; }

source "$here/../scripts/lib/packages.sh"
source "$here/../scripts/lib/broker.sh"
source "$here/../scripts/lib/rsyslog.sh"
source "$here/lib.sh"
ensure_packages wrk nginx-light curl python3-minimal rabbitmq-server amqp-tools rsyslog

work=$(mktemp -d /tmp/tavrin-bench.XXXXXX)
chmod 755 "$work"
exporter_pid=""
cleanup() {
  set +e
  [ -n "$exporter_pid" ] && kill "$exporter_pid" 2>/dev/null && wait "$exporter_pid" 2>/dev/null
  nginx_stop
  broker_stop
  rsyslog_stop
  rm -rf "$work"
}
trap cleanup EXIT

# Every scrape opens the system log; give it a daemon when the host has none.
[ -S /dev/log ] || rsyslog_start "$work/syslog" >/dev/null

# start_exporter URL CONSUMER: the exporter on a free loopback port.
start_exporter() {
  exporter_port=$(free_port)
  RMQ_PASSWORD=${TAVRIN_BROKER_PASSWORD:-unused} "$exporter" -listen-port "127.0.0.1:$exporter_port" \
    -url "$1" -username "${TAVRIN_BROKER_USER:-user}" -consumer "$2" 2>"$work/exporter.err" &
  exporter_pid=$!
  wait_for_port "$exporter_port"
}

stable_upstream() {
  mkdir -p "$work/upstream"
  listing_page 100 "$work/upstream/page.json"
  upstream_port=$(free_port)
  nginx_start "$upstream_port" "$work/upstream"
  start_exporter "http://127.0.0.1:$upstream_port" bench_queue
  [ "$(curl -s "http://127.0.0.1:$exporter_port/metrics" | wc -l)" -eq 100 ] ||
    { echo "scrape.sh: the exporter does not give 100 lines" >&2; exit 1; }
}

# Median and p99 in milliseconds from wrk --latency output on stdin.
percentiles() {
  awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; return v * 1000 }
       $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
       /^Requests\/sec:/ { rate = $2 }
       END { printf "%.3f %.3f %s\n", p50, p99, rate }'
}

case $mode in
latency)
  TAVRIN_BROKER_NODE=tavrin-bench@localhost broker_start "$work/broker" 28672 28682
  for i in 1 2 3 4 5; do broker_queue "bench_queue_$i" $((i % 3)); done
  for i in 1 2 3 4 5; do broker_settle "bench_queue_$i" $((i % 3)); done
  start_exporter "$TAVRIN_BROKER_URL" bench_queue
  [ "$(curl -s "http://127.0.0.1:$exporter_port/metrics" | wc -l)" -eq 5 ] ||
    { echo "scrape.sh: the exporter does not give 5 lines" >&2; exit 1; }
  auth=$(printf '%s:%s' "$TAVRIN_BROKER_USER" "$TAVRIN_BROKER_PASSWORD" | base64 -w0)
  api="$TAVRIN_BROKER_URL/api/queues?page=1&name=bench_queue"
  direct() {
    wrk -t1 -c1 -d"$duration" --latency -H "Authorization: Basic $auth" -H "Accept-Encoding: gzip" \
      "$api" | percentiles
  }
  through() { wrk -t1 -c1 -d"$duration" --latency "http://127.0.0.1:$exporter_port/metrics" | percentiles; }
  # The broker's own time drifts by a third between runs of a few seconds:
  # the two are measured in alternating order, round after round, and
  # compared within each round.
  printf '%-6s %12s %10s %14s %10s %8s\n' round "direct med" "p99" "exporter med" "p99" ratio
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      read -r d50 d99 _ < <(direct)
      read -r e50 e99 _ < <(through)
    else
      read -r e50 e99 _ < <(through)
      read -r d50 d99 _ < <(direct)
    fi
    ratio=$(awk -v a="$e50" -v b="$d50" 'BEGIN { printf "%.2f", a / b }')
    printf '%-6s %12s %10s %14s %10s %8s\n' "$round" "$d50" "$d99" "$e50" "$e99" "$ratio"
    echo "$d50 $e50 $ratio" >>"$work/rounds.txt"
  done
  median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  printf 'median over %s rounds: direct %s ms, exporter %s ms, ratio %s (exporter / direct; target 1.2 or less)\n' \
    "$rounds" "$(cut -d' ' -f1 "$work/rounds.txt" | median)" "$(cut -d' ' -f2 "$work/rounds.txt" | median)" \
    "$(cut -d' ' -f3 "$work/rounds.txt" | median)"
  ;;
rate)
  stable_upstream
  wrk -t2 -c8 -d"$duration" --latency "http://127.0.0.1:$exporter_port/metrics" | tee "$work/rate.txt"
  read -r r50 r99 rrate < <(percentiles <"$work/rate.txt")
  echo "8 scrapers, 100 lines each: $rrate scrapes/s, median $r50 ms, p99 $r99 ms"
  ;;
memory)
  stable_upstream
  python3 "$here/scrape_load.py" --port "$exporter_port" --pid "$exporter_pid" --total 1000 \
    --concurrency 8 --lines 100 --samples 1
  echo "-- 99,000 more"
  python3 "$here/scrape_load.py" --port "$exporter_port" --pid "$exporter_pid" --total 99000 \
    --concurrency 8 --lines 100 --samples 11
  ;;
soak)
  stable_upstream
  python3 "$here/scrape_load.py" --port "$exporter_port" --pid "$exporter_pid" --total 100000 \
    --concurrency 16 --lines 100 --samples 10
  ;;
esac

#!/usr/bin/env bash
# Scrape benchmarks, each in one run, on loopback:
#
#   bench/scrape.sh latency [exporter...]  a private RabbitMQ broker with 5
#       matching queues: wrk with one keep-alive connection for DURATION
#       against the management API address the exporter asks (same
#       Authorization and Accept-Encoding) and against each exporter's
#       /metrics, median and p99 of each, in alternating order for ROUNDS
#       rounds; each exporter's median over the rounds of its ratio to the
#       direct request. Several exporters (builds to compare) are measured
#       side by side in the same rounds.
#   bench/scrape.sh cost [exporter...]  what one scrape costs each exporter
#       against nginx serving a 5-record page gzip-encoded: instructions per
#       scrape (valgrind's callgrind: a run of 600 scrapes on one connection
#       less a run of 100) and the functions that take them, system calls per
#       scrape (strace -f -c over 200 scrapes), and the median and CPU time
#       (utime + stime) per scrape of a wrk -t1 -c1 run of DURATION, the
#       exporters in alternating order for ROUNDS rounds.
#   bench/scrape.sh rate [exporter]     nginx serving a 100-record page as
#       /api/queues: wrk with 8 keep-alive scrapers for DURATION, scrapes/s.
#   bench/scrape.sh memory [exporter]   same upstream, one exporter process:
#       resident memory after 1,000 scrapes and after 100,000 (8 scrapers).
#   bench/scrape.sh soak [exporter]     same upstream: 100,000 scrapes by 16
#       scrapers, resident memory, descriptors and threads every 10,000.
#
# Environment: DURATION (default 10s; 5s per run for latency and cost),
# ROUNDS (latency: default 7; cost: default 5), BENCH_BROKER_PORTS (latency:
# the broker's AMQP and management ports, default "28672 28682"; the node is
# BENCH_BROKER_NODE, default tavrin-bench@localhost). Run as root (the broker
# runs as root).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mode=${1:-}
exporters=("${@:2}")
[ ${#exporters[@]} -gt 0 ] || exporters=("$here/../build/tavrin-exporter")
exporter=${exporters[0]}
duration=${DURATION:-10s}
rounds=${ROUNDS:-7}
case $mode in
latency) duration=${DURATION:-5s} ;;
cost)
  duration=${DURATION:-5s}
  rounds=${ROUNDS:-5}
  ;;
rate | memory | soak) ;;
*)
  sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
  ;;
esac
for e in "${exporters[@]}"; do
  [ -x "$e" ] || { echo "scrape.sh: no exporter at $e (build it first)" >&2; exit 1; }
done

source "$here/../scripts/lib/packages.sh"
source "$here/../scripts/lib/broker.sh"
source "$here/../scripts/lib/rsyslog.sh"
source "$here/lib.sh"
ensure_packages wrk nginx-light curl python3-minimal rabbitmq-server amqp-tools rsyslog
if [ "$mode" = cost ]; then ensure_packages valgrind strace; fi

work=$(mktemp -d /tmp/tavrin-bench.XXXXXX)
chmod 755 "$work"
exporter_pid=""
exporter_pids=()
cleanup() {
  set +e
  [ -n "$exporter_pid" ] && kill "$exporter_pid" 2>/dev/null && wait "$exporter_pid" 2>/dev/null
  for pid in "${exporter_pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  nginx_stop
  broker_stop
  rsyslog_stop
  rm -rf "$work"
}
trap cleanup EXIT

# Every scrape opens the system log; give it a daemon when the host has none.
[ -S /dev/log ] || rsyslog_start "$work/syslog" >/dev/null

# start_exporter URL CONSUMER [EXPORTER]: an exporter (default the first
# given) on a free loopback port; sets exporter_port and exporter_pid.
start_exporter() {
  exporter_port=$(free_port)
  RMQ_PASSWORD=${TAVRIN_BROKER_PASSWORD:-unused} "${3:-$exporter}" -listen-port "127.0.0.1:$exporter_port" \
    -url "$1" -username "${TAVRIN_BROKER_USER:-user}" -consumer "$2" 2>>"$work/exporter.err" &
  exporter_pid=$!
  wait_for_port "$exporter_port"
}

# start_exporters URL CONSUMER LINES: every exporter given, each checked to
# answer LINES lines; sets ports[] and exporter_pids[].
start_exporters() {
  local e
  ports=()
  for e in "${exporters[@]}"; do
    start_exporter "$1" "$2" "$e"
    exporter_pids+=("$exporter_pid")
    ports+=("$exporter_port")
    exporter_pid=""
    [ "$(curl -s "http://127.0.0.1:${ports[-1]}/metrics" | wc -l)" -eq "$3" ] ||
      { echo "scrape.sh: $e does not give $3 lines" >&2; exit 1; }
  done
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# round_order ROUND COUNT: 0 to COUNT-1, backwards in even rounds.
round_order() {
  if [ $(($1 % 2)) -eq 1 ]; then seq 0 $(($2 - 1)); else seq $(($2 - 1)) -1 0; fi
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
  read -r amqp_port management_port <<<"${BENCH_BROKER_PORTS:-28672 28682}"
  TAVRIN_BROKER_NODE=${BENCH_BROKER_NODE:-tavrin-bench@localhost} \
    broker_start "$work/broker" "$amqp_port" "$management_port"
  for i in 1 2 3 4 5; do broker_queue "bench_queue_$i" $((i % 3)); done
  for i in 1 2 3 4 5; do broker_settle "bench_queue_$i" $((i % 3)); done
  start_exporters "$TAVRIN_BROKER_URL" bench_queue 5
  auth=$(printf '%s:%s' "$TAVRIN_BROKER_USER" "$TAVRIN_BROKER_PASSWORD" | base64 -w0)
  api="$TAVRIN_BROKER_URL/api/queues?page=1&name=bench_queue"
  direct() {
    wrk -t1 -c1 -d"$duration" --latency -H "Authorization: Basic $auth" -H "Accept-Encoding: gzip" \
      "$api" | percentiles
  }
  through() { wrk -t1 -c1 -d"$duration" --latency "http://127.0.0.1:${ports[$1]}/metrics" | percentiles; }
  # The broker's own time drifts by a third between runs of a few seconds:
  # the direct request and each exporter are measured in alternating order,
  # round after round, and compared within each round.
  count=${#exporters[@]}
  for k in $(seq 0 $((count - 1))); do echo "exporter $((k + 1)): ${exporters[$k]}"; done
  printf '%-6s %-9s %12s %10s %14s %10s %8s\n' round exporter "direct med" "p99" "exporter med" "p99" ratio
  for round in $(seq "$rounds"); do
    e50=() e99=()
    if [ $((round % 2)) -eq 1 ]; then read -r d50 d99 _ < <(direct); fi
    for k in $(round_order "$round" "$count"); do read -r "e50[$k]" "e99[$k]" _ < <(through "$k"); done
    if [ $((round % 2)) -eq 0 ]; then read -r d50 d99 _ < <(direct); fi
    for k in $(seq 0 $((count - 1))); do
      ratio=$(awk -v a="${e50[$k]}" -v b="$d50" 'BEGIN { printf "%.2f", a / b }')
      printf '%-6s %-9s %12s %10s %14s %10s %8s\n' "$round" "$((k + 1))" "$d50" "$d99" "${e50[$k]}" "${e99[$k]}" "$ratio"
      echo "$d50 ${e50[$k]} $ratio" >>"$work/rounds.$k.txt"
    done
  done
  for k in $(seq 0 $((count - 1))); do
    printf 'exporter %s, median over %s rounds: direct %s ms, exporter %s ms, ratio %s (exporter / direct)\n' \
      "$((k + 1))" "$rounds" "$(cut -d' ' -f1 "$work/rounds.$k.txt" | median)" \
      "$(cut -d' ' -f2 "$work/rounds.$k.txt" | median)" "$(cut -d' ' -f3 "$work/rounds.$k.txt" | median)"
  done
  ;;
cost)
  mkdir -p "$work/upstream"
  listing_page 5 "$work/upstream/page.json"
  upstream_port=$(free_port)
  NGINX_GZIP=1 nginx_start "$upstream_port" "$work/upstream"
  upstream="http://127.0.0.1:$upstream_port"
  count=${#exporters[@]}
  # scrapes PORT N: N scrapes on one keep-alive connection.
  scrapes() {
    local urls=() i
    for ((i = 0; i < $2; i++)); do urls+=("http://127.0.0.1:$1/metrics"); done
    curl -s "${urls[@]}" >/dev/null
  }
  # callgrind_run EXPORTER N OUT: the exporter under callgrind for N scrapes,
  # its functions by their own instructions in OUT.self.
  callgrind_run() {
    local port pid
    port=$(free_port)
    RMQ_PASSWORD=unused valgrind --tool=callgrind --callgrind-out-file="$3" "$1" \
      -listen-port "127.0.0.1:$port" -url "$upstream" -username user -consumer bench_queue \
      2>>"$work/valgrind.err" &
    pid=$!
    wait_for_port "$port" || wait_for_port "$port"
    scrapes "$port" "$2"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    callgrind_annotate --auto=no --threshold=100 "$3" >"$3.self"
  }
  echo "upstream: nginx serving a 5-record page ($(wc -c <"$work/upstream/page.json") bytes) gzip-encoded"
  for k in $(seq 0 $((count - 1))); do
    e=${exporters[$k]}
    echo "== exporter $((k + 1)): $e"
    callgrind_run "$e" 100 "$work/cg.$k.100"
    callgrind_run "$e" 600 "$work/cg.$k.600"
    python3 "$here/callgrind_difference.py" "$work/cg.$k.100.self" "$work/cg.$k.600.self" 500
    # System calls of 200 scrapes, after 20 that load libcurl and open the
    # broker connection.
    start_exporter "$upstream" bench_queue "$e"
    scrapes "$exporter_port" 20
    strace -f -c -o "$work/strace.$k" -p "$exporter_pid" 2>/dev/null &
    strace_pid=$!
    sleep 1
    scrapes "$exporter_port" 200
    sleep 0.5
    kill -INT "$strace_pid"
    wait "$strace_pid" 2>/dev/null || true
    kill "$exporter_pid"
    wait "$exporter_pid" 2>/dev/null || true
    exporter_pid=""
    awk '$(NF-1) ~ /^[0-9]+$/ && $NF ~ /^[a-z_0-9]+$/ && $NF != "total" && $(NF-1) >= 100 {
           n += $(NF-1); printf "  %-14s %5.1f\n", $NF, $(NF-1) / 200 }
         END { printf "system calls per scrape: %.1f (strace -f -c, 200 scrapes)\n", n / 200 }' "$work/strace.$k"
  done
  # CPU time: the exporters side by side, in alternating order.
  start_exporters "$upstream" bench_queue 5
  cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
  hz=$(getconf CLK_TCK)
  printf '%-6s %-9s %12s %16s\n' round exporter "median" "CPU per scrape"
  for round in $(seq "$rounds"); do
    for k in $(round_order "$round" "$count"); do
      c0=$(cpu "${exporter_pids[$k]}")
      out=$(wrk -t1 -c1 -d"$duration" --latency "http://127.0.0.1:${ports[$k]}/metrics")
      c1=$(cpu "${exporter_pids[$k]}")
      n=$(awk '/requests in/ { print $1 }' <<<"$out")
      read -r m50 _ < <(percentiles <<<"$out")
      us=$(awk -v a="$c0" -v b="$c1" -v n="$n" -v hz="$hz" 'BEGIN { printf "%.1f", (b - a) * 1e6 / hz / n }')
      printf '%-6s %-9s %9s ms %13s us\n' "$round" "$((k + 1))" "$m50" "$us"
      echo "$m50 $us" >>"$work/cpu.$k.txt"
    done
  done
  for k in $(seq 0 $((count - 1))); do
    printf 'exporter %s, median over %s rounds: %s ms, CPU %s us per scrape\n' "$((k + 1))" "$rounds" \
      "$(cut -d' ' -f1 "$work/cpu.$k.txt" | median)" "$(cut -d' ' -f2 "$work/cpu.$k.txt" | median)"
  done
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

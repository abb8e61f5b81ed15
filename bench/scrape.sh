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
#       side by side in the same rounds, and with them the same request
#       through nginx passing it on to the broker (nginx_proxy_start): the
#       time one hop adds, which no program in between can go below.
#   bench/scrape.sh plugin-latency [exporter]  the same broker with its
#       Prometheus plugin: two processes of the exporter, one as by default
#       and one with RMQ_PROMETHEUS_URL set to the plugin, each against a
#       direct client making its requests, in alternating order for ROUNDS
#       rounds of SCRAPES scrapes (default 2,000) each:
#       - the exporter (either): one curl process sending SCRAPES scrapes
#         one after another over one keep-alive connection;
#       - direct, the default's request: one curl process sending the same
#         listing request SCRAPES times over one keep-alive connection
#         (same Authorization and Accept-Encoding);
#       - direct, the setting's two requests: one curl process with
#         --parallel --parallel-immediate --parallel-max 2 and SCRAPES pairs
#         in a row, each the
#         unpaged listing (same Authorization and Accept-Encoding) and the
#         plugin's /metrics/detailed?family=queue_consumer_count (its
#         Accept and Accept-Encoding), each kind over its own keep-alive
#         connection; a pair's next request starts as soon as the one
#         before of its kind ends, so the two kinds run side by side as
#         the exporter sends them.
#       Per scrape: the process's wall time / SCRAPES, and the median of
#       curl's own total time per transfer (for a pair, the longer of its
#       two); the ratios exporter / direct of each, per round and their
#       medians.
#   bench/scrape.sh cost [exporter...]  what one scrape costs each exporter
#       against nginx serving a 5-record page gzip-encoded: instructions per
#       scrape (valgrind's callgrind: a run of 600 scrapes on one connection
#       less a run of 100) and the functions that take them, system calls per
#       scrape (strace -f -c over 200 scrapes), CPU time, context switches
#       and migrations per scrape (perf stat's software events over 200
#       scrapes, when perf is installed), and the median and CPU time
#       (utime + stime) per scrape of a wrk -t1 -c1 run of DURATION, the
#       exporters in alternating order for ROUNDS rounds. PLUGIN=1: the
#       exporters run with RMQ_PROMETHEUS_URL set to the same nginx, which
#       answers the unpaged listing of the 5 queues and their plugin answer
#       (gzip-encoded too); PLUGIN=both: each exporter twice, without the
#       setting and with it, side by side.
#   bench/scrape.sh rate [exporter]     nginx serving a 100-record page as
#       /api/queues: wrk with 8 keep-alive scrapers for DURATION, scrapes/s.
#   bench/scrape.sh memory [exporter]   same upstream, one exporter process:
#       resident memory after 1,000 scrapes and after 100,000 (8 scrapers).
#   bench/scrape.sh soak [exporter]     same upstream: 100,000 scrapes by 16
#       scrapers, resident memory, descriptors and threads every 10,000.
#
# Environment: DURATION (default 10s; 5s per run for latency and cost),
# ROUNDS (latency and plugin-latency: default 7; cost: default 5), SCRAPES
# (plugin-latency), PLUGIN (cost), BENCH_BROKER_PORTS (latency and
# plugin-latency: the broker's AMQP and management ports, default
# "28672 28682", its Prometheus plugin on the management port + 10; the node
# is BENCH_BROKER_NODE, default tavrin-bench@localhost). Run as root (the
# broker runs as root).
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
plugin-latency) ;;
cost)
  duration=${DURATION:-5s}
  rounds=${ROUNDS:-5}
  ;;
rate | memory | soak) ;;
*)
  sed -n '2,61p' "$0" | sed 's/^# \{0,1\}//'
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
# perf (linux-perf) is optional: cost prints its figures when it is there.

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

# A private broker, with its Prometheus plugin, holding five queues that
# match bench_queue, 0 to 2 consumers each, settled in the management API and
# in the plugin.
five_queue_broker() {
  local amqp_port management_port i
  read -r amqp_port management_port <<<"${BENCH_BROKER_PORTS:-28672 28682}"
  TAVRIN_BROKER_NODE=${BENCH_BROKER_NODE:-tavrin-bench@localhost} TAVRIN_BROKER_PLUGINS=rabbitmq_prometheus \
    broker_start "$work/broker" "$amqp_port" "$management_port"
  for i in 1 2 3 4 5; do broker_queue "bench_queue_$i" $((i % 3)); done
  for i in 1 2 3 4 5; do broker_settle "bench_queue_$i" $((i % 3)); done
  for i in 1 2 3 4 5; do broker_settle_plugin "$work/broker" "bench_queue_$i" $((i % 3)); done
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
  five_queue_broker
  start_exporters "$TAVRIN_BROKER_URL" bench_queue 5
  auth=$(printf '%s:%s' "$TAVRIN_BROKER_USER" "$TAVRIN_BROKER_PASSWORD" | base64 -w0)
  api="$TAVRIN_BROKER_URL/api/queues?page=1&name=bench_queue"
  direct() {
    wrk -t1 -c1 -d"$duration" --latency -H "Authorization: Basic $auth" -H "Accept-Encoding: gzip" \
      "$api" | percentiles
  }
  # The same request through nginx passing it on: the time one hop adds.
  read -r _ broker_port <<<"${BENCH_BROKER_PORTS:-28672 28682}"
  hop_port=$(free_port)
  nginx_proxy_start "$hop_port" "$broker_port" "$work/hop"
  hop() {
    wrk -t1 -c1 -d"$duration" --latency -H "Authorization: Basic $auth" -H "Accept-Encoding: gzip" \
      "http://127.0.0.1:$hop_port/api/queues?page=1&name=bench_queue" | percentiles
  }
  through() { wrk -t1 -c1 -d"$duration" --latency "http://127.0.0.1:${ports[$1]}/metrics" | percentiles; }
  # The broker's own time drifts by a third between runs of a few seconds:
  # the direct request and each exporter are measured in alternating order,
  # round after round, and compared within each round.
  count=${#exporters[@]}
  for k in $(seq 0 $((count - 1))); do echo "exporter $((k + 1)): ${exporters[$k]}"; done
  printf '%-6s %-9s %12s %10s %14s %10s %8s %10s %9s\n' round exporter "direct med" "p99" "exporter med" \
    "p99" ratio "hop med" "hop ratio"
  for round in $(seq "$rounds"); do
    e50=() e99=()
    if [ $((round % 2)) -eq 1 ]; then
      read -r d50 d99 _ < <(direct)
      read -r h50 _ < <(hop)
    fi
    for k in $(round_order "$round" "$count"); do read -r "e50[$k]" "e99[$k]" _ < <(through "$k"); done
    if [ $((round % 2)) -eq 0 ]; then
      read -r h50 _ < <(hop)
      read -r d50 d99 _ < <(direct)
    fi
    hop_ratio=$(awk -v a="$h50" -v b="$d50" 'BEGIN { printf "%.2f", a / b }')
    echo "$d50 $h50 $hop_ratio" >>"$work/rounds.hop.txt"
    for k in $(seq 0 $((count - 1))); do
      ratio=$(awk -v a="${e50[$k]}" -v b="$d50" 'BEGIN { printf "%.2f", a / b }')
      printf '%-6s %-9s %12s %10s %14s %10s %8s %10s %9s\n' "$round" "$((k + 1))" "$d50" "$d99" "${e50[$k]}" \
        "${e99[$k]}" "$ratio" "$h50" "$hop_ratio"
      echo "$d50 ${e50[$k]} $ratio" >>"$work/rounds.$k.txt"
    done
  done
  printf 'one hop (nginx passing the request on), median over %s rounds: %s ms, ratio %s (hop / direct)\n' \
    "$rounds" "$(cut -d' ' -f2 "$work/rounds.hop.txt" | median)" "$(cut -d' ' -f3 "$work/rounds.hop.txt" | median)"
  for k in $(seq 0 $((count - 1))); do
    printf 'exporter %s, median over %s rounds: direct %s ms, exporter %s ms, ratio %s (exporter / direct)\n' \
      "$((k + 1))" "$rounds" "$(cut -d' ' -f1 "$work/rounds.$k.txt" | median)" \
      "$(cut -d' ' -f2 "$work/rounds.$k.txt" | median)" "$(cut -d' ' -f3 "$work/rounds.$k.txt" | median)"
  done
  ;;
plugin-latency)
  five_queue_broker
  scrapes=${SCRAPES:-2000}
  start_exporter "$TAVRIN_BROKER_URL" bench_queue
  paged_port=$exporter_port
  exporter_pids+=("$exporter_pid")
  RMQ_PROMETHEUS_URL=$TAVRIN_BROKER_PROMETHEUS_URL start_exporter "$TAVRIN_BROKER_URL" bench_queue
  plugin_port=$exporter_port
  exporter_pids+=("$exporter_pid")
  exporter_pid=""
  for port in "$paged_port" "$plugin_port"; do
    [ "$(curl -s "http://127.0.0.1:$port/metrics" | wc -l)" -eq 5 ] ||
      { echo "scrape.sh: the exporter on $port does not give 5 lines" >&2; exit 1; }
  done
  auth="$TAVRIN_BROKER_USER:$TAVRIN_BROKER_PASSWORD"
  listing="$TAVRIN_BROKER_URL/api/queues?page=1&name=bench_queue"
  unpaged="$TAVRIN_BROKER_URL/api/queues?disable_stats=true&columns=name,node,vhost,leader&name=bench_queue"
  plugin="$TAVRIN_BROKER_PROMETHEUS_URL/metrics/detailed?family=queue_consumer_count"
  # curl configuration files: SCRAPES transfers of one URL on one
  # connection, and SCRAPES pairs.
  one_by_one() {
    local i
    printf '%s\nwrite-out = "0 %%{time_total} %%{num_connects}\\n"\n' "$2"
    for ((i = 0; i < scrapes; i++)); do printf 'url = "%s"\noutput = "/dev/null"\n' "$1"; done
  }
  one_by_one "http://127.0.0.1:$paged_port/metrics" "" >"$work/paged.curl"
  one_by_one "http://127.0.0.1:$plugin_port/metrics" "" >"$work/plugin.curl"
  one_by_one "$listing" "$(printf 'user = "%s"\nheader = "Accept-Encoding: gzip"' "$auth")" >"$work/direct.curl"
  for ((i = 0; i < scrapes; i++)); do
    [ "$i" -eq 0 ] || echo next
    printf 'url = "%s"\nuser = "%s"\nheader = "Accept-Encoding: gzip"\n' "$unpaged" "$auth"
    printf 'output = "/dev/null"\nsilent\nshow-error\nwrite-out = "%s %%{time_total} %%{num_connects}\\n"\nnext\n' "$i"
    printf 'url = "%s"\nheader = "Accept: text/plain;version=0.0.4"\nheader = "Accept-Encoding: gzip"\n' "$plugin"
    printf 'output = "/dev/null"\nsilent\nshow-error\nwrite-out = "%s %%{time_total} %%{num_connects}\\n"\n' "$i"
  done >"$work/pairs.curl"
  # run NAME [CURL OPTIONS]: one curl process over NAME.curl; prints the wall
  # time per scrape and the median of the transfers' (pairs': the longer
  # one's) total times, in ms, and the connections it opened.
  run() {
    local t0 t1 expected=$scrapes
    [ "$1" = pairs ] && expected=$((2 * scrapes))
    t0=$(date +%s.%N)
    curl -sS "${@:2}" -K "$work/$1.curl" >"$work/$1.out"
    t1=$(date +%s.%N)
    [ "$(wc -l <"$work/$1.out")" -eq "$expected" ] ||
      { echo "scrape.sh: $1: $(wc -l <"$work/$1.out") transfers of $expected" >&2; exit 1; }
    awk -v pairs="$([ "$1" = pairs ] && echo 1 || echo 0)" '
      { key = pairs ? $1 : NR; if (!(key in m) || $2 > m[key]) m[key] = $2 }
      END { for (k in m) print m[k] * 1000 }' "$work/$1.out" | median >"$work/$1.median"
    printf '%s %s %s\n' "$(awk -v t0="$t0" -v t1="$t1" -v n="$scrapes" 'BEGIN { printf "%.4f", (t1 - t0) * 1000 / n }')" \
      "$(cat "$work/$1.median")" "$(awk '{ c += $3 } END { print c }' "$work/$1.out")"
  }
  echo "$scrapes scrapes a run; ms per scrape: wall time / $scrapes, and the median of curl's total times"
  printf '%-6s %-22s %9s %9s %9s\n' round who "wall/N" median connects
  declare -A wall med
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then order="paged direct plugin pairs"; else order="pairs plugin direct paged"; fi
    for who in $order; do
      if [ "$who" = pairs ]; then
        read -r w m c < <(run pairs --no-progress-meter --parallel --parallel-immediate --parallel-max 2)
      else
        read -r w m c < <(run "$who")
      fi
      wall[$who]=$w med[$who]=$m
      printf '%-6s %-22s %9s %9s %9s\n' "$round" "$who" "$w" "$m" "$c"
    done
    awk -v a="${wall[paged]}" -v b="${wall[direct]}" -v c="${med[paged]}" -v d="${med[direct]}" \
      -v e="${wall[plugin]}" -v f="${wall[pairs]}" -v g="${med[plugin]}" -v h="${med[pairs]}" \
      'BEGIN { printf "%.3f %.3f %.3f %.3f\n", a / b, c / d, e / f, g / h }' >>"$work/ratios.txt"
    read -r r1 r2 r3 r4 < <(tail -1 "$work/ratios.txt")
    echo "round $round ratios: default/direct $r1 (wall) $r2 (median); setting/direct pairs $r3 (wall) $r4 (median)"
    echo "${wall[paged]} ${med[paged]} ${wall[direct]} ${med[direct]} ${wall[plugin]} ${med[plugin]}" \
      "${wall[pairs]} ${med[pairs]}" >>"$work/times.txt"
  done
  col() { cut -d' ' -f"$2" "$work/$1.txt" | median; }
  echo "medians over $rounds rounds, ms per scrape (wall/N, median):"
  echo "  exporter without the setting $(col times 1) $(col times 2); direct request $(col times 3) $(col times 4);" \
    "ratio $(col ratios 1) (wall) $(col ratios 2) (median)"
  echo "  exporter with the setting $(col times 5) $(col times 6); direct pairs $(col times 7) $(col times 8);" \
    "ratio $(col ratios 3) (wall) $(col ratios 4) (median)"
  ;;
cost)
  mkdir -p "$work/upstream"
  listing_page 5 "$work/upstream/page.json"
  upstream_port=$(free_port)
  plugin_listing 5 "$work/upstream"
  NGINX_GZIP=1 nginx_start "$upstream_port" "$work/upstream"
  upstream="http://127.0.0.1:$upstream_port"
  # settings[k]: RMQ_PROMETHEUS_URL of exporter k, the same nginx as a
  # Prometheus plugin (PLUGIN=1: every exporter; PLUGIN=both: each exporter
  # twice, without and with it), or empty.
  settings=()
  case ${PLUGIN:-0} in
  0) for e in "${exporters[@]}"; do settings+=(""); done ;;
  1) for e in "${exporters[@]}"; do settings+=("$upstream"); done ;;
  both)
    given=("${exporters[@]}")
    exporters=()
    for e in "${given[@]}"; do exporters+=("$e" "$e") settings+=("" "$upstream"); done
    ;;
  *) echo "scrape.sh: PLUGIN is 0, 1 or both" >&2; exit 2 ;;
  esac
  count=${#exporters[@]}
  # scrapes PORT N: N scrapes on one keep-alive connection.
  scrapes() {
    local urls=() i
    for ((i = 0; i < $2; i++)); do urls+=("http://127.0.0.1:$1/metrics"); done
    curl -s "${urls[@]}" >/dev/null
  }
  # while_scraping EXPORTER COMMAND...: a fresh exporter, 20 scrapes that
  # load libcurl and open the upstream connection, then COMMAND -p PID
  # watching it through 200 more; COMMAND is stopped with SIGINT (strace and
  # perf then write what they counted), and the exporter after it.
  while_scraping() {
    local e=$1 watcher
    shift
    start_exporter "$upstream" bench_queue "$e"
    scrapes "$exporter_port" 20
    "$@" -p "$exporter_pid" 2>/dev/null &
    watcher=$!
    sleep 1
    scrapes "$exporter_port" 200
    sleep 0.5
    kill -INT "$watcher"
    wait "$watcher" 2>/dev/null || true
    kill "$exporter_pid"
    wait "$exporter_pid" 2>/dev/null || true
    exporter_pid=""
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
  echo "upstream: nginx serving a 5-record page ($(wc -c <"$work/upstream/page.json") bytes) gzip-encoded;" \
    "for RMQ_PROMETHEUS_URL=$upstream (PLUGIN=1 or both), the unpaged listing" \
    "($(wc -c <"$work/upstream/unpaged.json") bytes) and the plugin answer ($(wc -c <"$work/upstream/plugin.txt") bytes)"
  for k in $(seq 0 $((count - 1))); do
    e=${exporters[$k]}
    export RMQ_PROMETHEUS_URL=${settings[$k]}
    echo "== exporter $((k + 1)): $e${RMQ_PROMETHEUS_URL:+ with RMQ_PROMETHEUS_URL}"
    callgrind_run "$e" 100 "$work/cg.$k.100"
    callgrind_run "$e" 600 "$work/cg.$k.600"
    python3 "$here/callgrind_difference.py" "$work/cg.$k.100.self" "$work/cg.$k.600.self" 500
    # System calls of 200 scrapes, after 20 that load libcurl and open the
    # broker connection.
    while_scraping "$e" strace -f -c -o "$work/strace.$k"
    awk '$(NF-1) ~ /^[0-9]+$/ && $NF ~ /^[a-z_0-9]+$/ && $NF != "total" && $(NF-1) >= 100 {
           n += $(NF-1); printf "  %-14s %5.1f\n", $NF, $(NF-1) / 200 }
         END { printf "system calls per scrape: %.1f (strace -f -c, 200 scrapes)\n", n / 200 }' "$work/strace.$k"
    # The kernel's side of 200 scrapes: CPU time, context switches and
    # migrations of all the exporter's threads (perf's software events,
    # which need no hardware counters).
    if command -v perf >/dev/null 2>&1; then
      while_scraping "$e" perf stat -x, -e task-clock,context-switches,cpu-migrations -o "$work/perf.$k"
      awk -F, '$3 == "task-clock" { t = $1 } $3 == "context-switches" { c = $1 } $3 == "cpu-migrations" { m = $1 }
        END { printf "per scrape (perf stat, 200 scrapes): %.1f us of CPU, %.1f context switches, %.2f migrations\n",
              t * 1000 / 200, c / 200, m / 200 }' "$work/perf.$k"
    fi
  done
  # CPU time: the exporters side by side, in alternating order.
  ports=()
  for k in $(seq 0 $((count - 1))); do
    RMQ_PROMETHEUS_URL=${settings[$k]} start_exporter "$upstream" bench_queue "${exporters[$k]}"
    exporter_pids+=("$exporter_pid")
    ports+=("$exporter_port")
    exporter_pid=""
    [ "$(curl -s "http://127.0.0.1:${ports[-1]}/metrics" | wc -l)" -eq 5 ] ||
      { echo "scrape.sh: exporter $((k + 1)) does not give 5 lines" >&2; exit 1; }
  done
  unset RMQ_PROMETHEUS_URL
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

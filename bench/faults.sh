#!/usr/bin/env bash
# The exporter under upstream and system-log faults, and one very large
# answer; every case on loopback, bounded in time, printing its figures and
# one PASS, FAIL or SKIP line:
#
#   bench/faults.sh broker [exporter]  a private RabbitMQ broker with 4 matching
#       queues and their consumers; 4 scrapers scrape without pause (10 s
#       client timeout) while the broker is stopped and started again, and
#       the queues are declared again. Every scrape must answer (lines, or
#       500 with an empty body), the exporter must live on, and lines must
#       come back once the queues are back.
#   bench/faults.sh syslog [exporter]  a private rsyslogd on /dev/log (skipped
#       when a /dev/log exists that this script did not make); scrapes that
#       fail in a known way, one diagnostic line each, while rsyslogd is
#       stopped and started again on the same folder. Two rounds: the
#       management API address is a closed port (each scrape fails at once),
#       then a peer that holds each request HOLD seconds before answering
#       503 (scrapes are in flight across the restart). Counts the lines
#       that reach the log file before and after the restart and the ones
#       lost in the gap; scrapes must keep answering.
#   bench/faults.sh large [exporter]   nginx serving a listing page of valid
#       JSON of exactly LARGE_BYTES bytes (records of the recorded broker
#       page): three scrapes in turn must each answer 200 with one line per
#       record; prints each one's wall time and the exporter's peak resident
#       memory during it (VmHWM, reset before each through clear_refs).
#   bench/faults.sh burst [exporter]   nginx serving a listing page of
#       BURST_BYTES bytes (records as above); BURST_ROUNDS rounds of
#       BURST_SCRAPERS scrapes at once, each of which must answer 200 with one
#       line per record; prints the exporter's resident memory after each
#       round and after BURST_IDLE seconds without scrapes: what the
#       allocator keeps after bursts of large scrapes.
#   bench/faults.sh zeros [exporter]   nginx serving a listing page of
#       ZEROS_RECORDS records that are each the number 0 (no consumer count);
#       each exporter started under /usr/bin/time -v, scraped once, stopped:
#       prints the status, the lines and the peak resident memory of the
#       whole run. Each scrape must answer (200 or 500) and the exporter live.
#   bench/faults.sh deadline [exporter]  answers that come in time but take
#       long to decode, each scraped once with the scraper's timeout: nginx
#       serving as the listing page (a) DEADLINE_GZIP_BYTES of listing text
#       (records of one short shape) gzipped, sent with Content-Encoding:
#       gzip, timeout 10 s; (b) a valid listing page of DEADLINE_PAGE_BYTES
#       bytes (records as above), timeout 10 s; (c) one of DEADLINE_SHORT_BYTES
#       bytes, timeout DEADLINE_SHORT_TIMEOUT s. Prints each scrape's status,
#       wall time and diagnostic line, and the exporter's peak resident memory
#       during it (VmHWM, reset before each); each must answer 500 (or 200)
#       before its timeout plus 1 s, and the exporter live.
#   bench/faults.sh plugin [exporter]  RMQ_PROMETHEUS_URL at nginx serving an
#       unpaged listing and one node's plugin answer, each scraped once with
#       the scraper's timeout: 60,000 and 120,000 queues, each on a node of
#       its own (the missing-node check), 2 s; a plugin answer of 1,500,000
#       counts (past the most one answer may hold), 10 s, and of 900,000
#       (within it), 2 s. Prints each
#       scrape's status, wall time, diagnostic line and the exporter's
#       memory, threads and descriptors after it; each must answer before
#       its timeout plus 1 s, and the exporter live.
#   bench/faults.sh startup [exporter]  RMQ_PROMETHEUS_URL of 1,000 to 9,000
#       addresses of four shapes (plain, a password each, none readable,
#       one user information across every comma): the seconds until the
#       exporter listens; each must listen within 1 s (STARTUP_LIMIT, 30 s,
#       ends a wait).
#   bench/faults.sh all [exporter]     the eight, one after the other.
#
# Several exporters may be given (large, burst, zeros, deadline, plugin and startup run each
# of them in turn, in one run, for figures side by side; broker and syslog
# the first). The exporter defaults to build/tavrin-exporter. Exit status 1
# when a case failed. Every wait has a limit (the broker's start 2 min, a
# scrape 10 s for the scrapers, 300 s for the large, burst and deadline ones). Run as root (the broker and
# rsyslogd run as root).
# Environment: DOWN (seconds the broker stays stopped, default 5), HOLD (1),
# LARGE_BYTES (200000000), BURST_BYTES (30000000), BURST_SCRAPERS (8),
# BURST_ROUNDS (6), BURST_IDLE (10), ZEROS_RECORDS (5000000),
# DEADLINE_GZIP_BYTES (1073741824), DEADLINE_PAGE_BYTES (295000000),
# DEADLINE_SHORT_BYTES (250000000), DEADLINE_SHORT_TIMEOUT (2),
# FAULTS_AMQP_PORT (26672), FAULTS_MGMT_PORT (26682),
# FAULTS_EPMD_PORT (26669), TAVRIN_BROKER_NODE (tavrin-faults@localhost).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mode=${1:-}
case $mode in broker | syslog | large | burst | zeros | deadline | plugin | startup | all) ;; *)
  sed -n '2,75p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
  ;;
esac
shift
[ $# -gt 0 ] || set -- "$here/../build/tavrin-exporter"
exporters=()
for exporter in "$@"; do
  [ -x "$exporter" ] || { echo "faults.sh: no exporter at $exporter (build it first)" >&2; exit 1; }
  exporters+=("$(cd "$(dirname "$exporter")" && pwd)/$(basename "$exporter")")
done
exporter=${exporters[0]}
[ "$(id -u)" -eq 0 ] || { echo "faults.sh: run as root" >&2; exit 1; }

source "$here/../scripts/lib/packages.sh"
source "$here/../scripts/lib/broker.sh"
source "$here/../scripts/lib/rsyslog.sh"
source "$here/lib.sh"
ensure_packages curl python3-minimal nginx-light rabbitmq-server amqp-tools rsyslog time

down_seconds=${DOWN:-5}
hold_seconds=${HOLD:-1}
large_bytes=${LARGE_BYTES:-200000000}
burst_bytes=${BURST_BYTES:-30000000}
burst_scrapers=${BURST_SCRAPERS:-8}
burst_rounds=${BURST_ROUNDS:-6}
burst_idle=${BURST_IDLE:-10}
zeros_records=${ZEROS_RECORDS:-5000000}
startup_limit=${STARTUP_LIMIT:-30}
deadline_gzip_bytes=${DEADLINE_GZIP_BYTES:-1073741824}
deadline_page_bytes=${DEADLINE_PAGE_BYTES:-295000000}
deadline_short_bytes=${DEADLINE_SHORT_BYTES:-250000000}
deadline_short_timeout=${DEADLINE_SHORT_TIMEOUT:-2}
amqp_port=${FAULTS_AMQP_PORT:-26672}
mgmt_port=${FAULTS_MGMT_PORT:-26682}
export TAVRIN_EPMD_PORT=${FAULTS_EPMD_PORT:-26669}
export TAVRIN_BROKER_NODE=${TAVRIN_BROKER_NODE:-tavrin-faults@localhost}

work=$(mktemp -d /tmp/tavrin-faults.XXXXXX)
chmod 755 "$work"
exporter_pid=""
peer_pid=""
client_pid=""
broker_started=0
epmd_was_up=0
failures=0

stop_exporter() {
  if [ -n "$exporter_pid" ]; then
    kill "$exporter_pid" 2>/dev/null
    wait "$exporter_pid" 2>/dev/null
  fi
  exporter_pid=""
}

stop_pid() {  # stop_pid VARIABLE: a child this script started
  local pid=${!1}
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  printf -v "$1" '%s' ""
}

# The port mapper the broker started on its own port, by its pid.
stop_own_epmd() {
  [ "$epmd_was_up" = 0 ] || return 0
  local pid
  pid=$(ss -Hltnp "sport = :$TAVRIN_EPMD_PORT" 2>/dev/null | grep -o 'epmd",pid=[0-9]*' | head -1 |
    grep -o '[0-9]*$')
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
}

cleanup() {
  set +e
  stop_pid client_pid
  stop_exporter
  stop_pid peer_pid
  nginx_stop
  if [ "$broker_started" = 1 ]; then
    broker_stop_consumers
    broker_kill
    stop_own_epmd
  fi
  rsyslog_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "faults.sh: interrupted" >&2; exit 1' INT TERM

verdict() {  # verdict CASE PASS|FAIL|SKIP TEXT...
  local name=$1 outcome=$2
  shift 2
  printf '%-7s %s: %s\n' "$outcome" "$name" "$*"
  [ "$outcome" = FAIL ] && failures=$((failures + 1))
  return 0
}

# start_exporter URL CONSUMER: the exporter on a free loopback port, its
# diagnostic lines (while they go to standard error) in $work/exporter.err.
start_exporter() {
  exporter_port=$(free_port)
  RMQ_PASSWORD=${TAVRIN_BROKER_PASSWORD:-unused} "$exporter" -listen-port "127.0.0.1:$exporter_port" \
    -url "$1" -username "${TAVRIN_BROKER_USER:-user}" -consumer "$2" \
    >"$work/exporter.out" 2>"$work/exporter.err" &
  exporter_pid=$!
  wait_for_port "$exporter_port"
}

exporter_alive() {
  kill -0 "$exporter_pid" 2>/dev/null &&
    [ "$(curl -s --max-time 5 "http://127.0.0.1:$exporter_port/" | wc -c)" -eq 92 ]
}

exporter_sample() {  # resident memory, descriptors, threads
  echo "VmRSS $(proc_field "$exporter_pid" VmRSS) kB, $(open_fds "$exporter_pid") fds," \
    "$(proc_field "$exporter_pid" Threads) threads"
}

mark() { echo "$1 $(date +%s.%N)" >>"$work/marks"; }

# start_scrapers CONCURRENCY: the timeline scrapers, in the background.
start_scrapers() {
  rm -f "$work/stop" "$work/events" "$work/marks"
  python3 "$here/scrape_timeline.py" run --port "$exporter_port" --events "$work/events" \
    --stop "$work/stop" --concurrency "$1" --timeout 10 --max-seconds 400 &
  client_pid=$!
  sleep 0.2
}

stop_scrapers() {
  touch "$work/stop"
  # Each scraper finishes its answer in hand: 10 s at most.
  wait "$client_pid" 2>/dev/null
  client_pid=""
}

total_of() { awk -v k="$1" '$1 == "totals" { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) print kv[2] } }' "$2"; }

# ---------------------------------------------------------------------------
# Broker restart under scrape load

broker_queues=(faults_queue_1 faults_queue_2 faults_queue_3 faults_queue_4)
declare_queues() {
  local i
  for i in "${!broker_queues[@]}"; do broker_queue "${broker_queues[$i]}" $((i % 3 + 1)); done
  for i in "${!broker_queues[@]}"; do broker_settle "${broker_queues[$i]}" $((i % 3 + 1)) || return 1; done
}

case_broker() {
  echo "== broker: stopped and started again under 4 scrapers"
  pgrep -x epmd >/dev/null && ss -Hltn "sport = :$TAVRIN_EPMD_PORT" | grep -q . && epmd_was_up=1
  broker_started=1
  if ! broker_start "$work/broker" "$amqp_port" "$mgmt_port" || ! declare_queues; then
    verdict broker FAIL "the broker did not start"
    return
  fi
  start_exporter "$TAVRIN_BROKER_URL" faults_queue
  local first
  first=$(curl -s --max-time 10 "http://127.0.0.1:$exporter_port/metrics")
  if [ "$(printf '%s' "$first" | grep -c '^ecallmgr_fs_conferences_shared{conference_name="faults_queue_')" -ne 4 ]; then
    verdict broker FAIL "the first scrape did not give 4 lines: $first"
    stop_exporter
    return
  fi
  echo "exporter before: $(exporter_sample)"

  start_scrapers 4
  sleep 3
  mark pause
  broker_pause "$work/broker"
  mark down
  sleep "$down_seconds"
  mark resume
  local resumed=1
  broker_resume "$work/broker" || resumed=0
  mark back
  broker_stop_consumers
  declare_queues || resumed=0
  mark declared
  sleep 3
  stop_scrapers
  local alive=1
  exporter_alive || alive=0
  echo "exporter after: $(exporter_sample)"
  local last
  last=$(curl -s --max-time 10 "http://127.0.0.1:$exporter_port/metrics" | wc -l)

  python3 "$here/scrape_timeline.py" report --events "$work/events" --marks "$work/marks" \
    --lines 4 | tee "$work/report"
  echo "diagnostic lines on standard error: $(wc -l <"$work/exporter.err")" \
    "($(grep -c 'Unix syslog delivery error' "$work/exporter.err") of them the system log's absence)"
  local lost failed
  lost=$(($(total_of timeout "$work/report") + $(total_of broken "$work/report") + $(total_of other "$work/report")))
  failed=$(total_of failed "$work/report")
  if [ "$resumed" = 0 ]; then
    verdict broker FAIL "the broker did not come back"
  elif [ "$alive" = 0 ]; then
    verdict broker FAIL "the exporter died or stopped answering"
  elif [ "$lost" -ne 0 ]; then
    verdict broker FAIL "$lost answers lost (timeouts, broken connections or wrong answers)"
  elif [ "$failed" -eq 0 ]; then
    verdict broker FAIL "no scrape failed while the broker was stopped: the fault was not seen"
  elif [ "$last" -ne 4 ] || ! grep -q '^first after declared:.*4 lines' "$work/report"; then
    verdict broker FAIL "no 4-line answer once the queues were back (last scrape: $last lines)"
  else
    verdict broker PASS "$(total_of lines "$work/report") with lines, $(total_of empty "$work/report") empty," \
      "$failed failed (500), 0 lost; lines again after the broker's return"
  fi
  stop_exporter
  broker_stop_consumers
  broker_kill
  stop_own_epmd
  broker_started=0
}

# ---------------------------------------------------------------------------
# System-log daemon restarted during scrapes

# A management API that holds each request HOLD seconds, then answers 503.
start_holding_peer() {
  peer_port=$(free_port)
  python3 - "$peer_port" "$hold_seconds" <<'PY' &
import http.server, sys, time
port, hold = int(sys.argv[1]), float(sys.argv[2])
class Holding(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        time.sleep(hold)
        body = b"busy\n"
        self.send_response(503)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Holding).serve_forever()
PY
  # shellcheck disable=SC2034  # stopped through stop_pid
  peer_pid=$!
  wait_for_port "$peer_port"
}

# One round: scrapes for 4 s, rsyslogd stopped and started again, 4 s more.
# syslog_round NAME URL CONCURRENCY
syslog_round() {
  local name=$1 url=$2 concurrency=$3 dir=$work/syslog
  echo "-- round \"$name\": -url $url, $concurrency scrapers"
  : >"$dir/local7.log"
  start_exporter "$url" faults_queue
  curl -s --max-time 10 -o /dev/null "http://127.0.0.1:$exporter_port/metrics"  # one line
  local fds_before
  fds_before=$(open_fds "$exporter_pid")
  echo "exporter before: $(exporter_sample)"
  local tracing=0
  if [ "$name" = held ] && command -v strace >/dev/null 2>&1; then
    # Every send to the system log and every connect, to see the reopens.
    strace -f -qq -tt -s 48 -e trace=connect,sendto -p "$exporter_pid" -o "$work/strace" 2>/dev/null &
    local strace_pid=$!
    tracing=1
    sleep 0.5
  fi
  start_scrapers "$concurrency"
  sleep 4
  mark stop
  rsyslog_stop
  mv "$dir/local7.log" "$dir/local7.before.log"
  mark stopped
  rsyslog_start "$dir" >/dev/null
  mark started
  sleep 4
  stop_scrapers
  sleep 0.5
  [ "$tracing" = 1 ] && kill "$strace_pid" 2>/dev/null && wait "$strace_pid" 2>/dev/null
  local alive=1
  exporter_alive || alive=0
  echo "exporter after: $(exporter_sample)"
  if [ -z "${TAVRIN_SYSLOG_FILE:-}" ]; then
    verdict "syslog $name" FAIL "rsyslogd did not start again"
    stop_exporter
    return
  fi
  python3 "$here/scrape_timeline.py" report --events "$work/events" --marks "$work/marks" |
    tee "$work/report"

  local scrapes in_gap begun_after before_get after_get before_missing after_missing stderr_lines
  scrapes=$(($(wc -l <"$work/events") + 1))
  in_gap=$(awk -v a="$(awk '$1 == "stop" { print $2 }' "$work/marks")" \
    -v b="$(awk '$1 == "started" { print $2 }' "$work/marks")" '$2 >= a && $2 < b' "$work/events" | wc -l)
  begun_after=$(awk -v b="$(awk '$1 == "started" { print $2 }' "$work/marks")" '$1 >= b' "$work/events" | wc -l)
  before_get=$(grep -c ': [0-9/]* [0-9:]* Get "' "$dir/local7.before.log")
  after_get=$(grep -c ': [0-9/]* [0-9:]* Get "' "$dir/local7.log")
  before_missing=$(grep -c 'Unix syslog delivery error' "$dir/local7.before.log")
  after_missing=$(grep -c 'Unix syslog delivery error' "$dir/local7.log")
  stderr_lines=$(wc -l <"$work/exporter.err")
  echo "scrapes: $scrapes; answered while rsyslogd was down: $in_gap;" \
    "begun after it was back: $begun_after"
  echo "scrape failure lines in the file: $before_get before the restart, $after_get after;" \
    "lost: $((scrapes - before_get - after_get))"
  echo "\"Unix syslog delivery error\" lines in the file: $((before_missing + after_missing));" \
    "lines on standard error: $stderr_lines"
  if [ "$tracing" = 1 ]; then
    # Per thread: a connect to /dev/log that works and is followed at once by
    # a send of a frame is a reopen inside a write (a scrape's own open is
    # followed by its request to the management API instead). Sends of a
    # frame that fail are counted by error.
    awk '
      / connect\([0-9]+, \{sa_family=AF_UNIX, sun_path="\/dev\/log"\}/ {
        if ($0 ~ /= 0$/) { connected[$1] = 1 } else { refused++ }
        next
      }
      / sendto\([0-9]+, "<190>/ {
        ok = $0 !~ /= -1 /
        if (connected[$1]) { if (ok) reopened++; else reopenFailed++ }
        if (!ok) { failed++; match($0, /= -1 [A-Z]+/); errs[substr($0, RSTART + 5, RLENGTH - 5)]++ }
      }
      { connected[$1] = 0 }
      END {
        printf "traced frames that failed on a socket: %d (", failed
        sep = ""; for (e in errs) { printf "%s%s %d", sep, e, errs[e]; sep = ", " }
        printf "); connects to /dev/log that failed: %d;", refused
        printf " lines delivered through a reopen: %d\n", reopened
      }' "$work/strace" | tee "$work/reopens"
  fi

  local lost
  lost=$(($(total_of timeout "$work/report") + $(total_of broken "$work/report") + $(total_of other "$work/report") + $(total_of lines "$work/report") + $(total_of empty "$work/report")))
  if [ "$alive" = 0 ]; then
    verdict "syslog $name" FAIL "the exporter died or stopped answering"
  elif [ "$lost" -ne 0 ]; then
    verdict "syslog $name" FAIL "$lost answers were not the expected 500 (timeouts, broken, other)"
  elif [ "$after_get" -eq 0 ] || [ "$after_get" -lt "$begun_after" ]; then
    verdict "syslog $name" FAIL "after the restart $after_get lines reached the file for $begun_after scrapes begun then"
  elif [ "$before_get" -eq 0 ]; then
    verdict "syslog $name" FAIL "no line reached the file before the restart"
  elif [ "$stderr_lines" -ne 0 ]; then
    verdict "syslog $name" FAIL "$stderr_lines diagnostic lines went to standard error"
  elif [ "$tracing" = 1 ] && ! grep -q 'through a reopen: [1-9]' "$work/reopens"; then
    verdict "syslog $name" FAIL "no line was delivered through a reopen"
  else
    verdict "syslog $name" PASS "every scrape answered 500 in $(awk 'NR == 1 || $2 - $1 > m { m = $2 - $1 } END { printf "%.3f", m }' "$work/events") s at most;" \
      "$((before_get + after_get)) of $scrapes lines reached the file; descriptors $fds_before -> $(open_fds "$exporter_pid")"
  fi
  stop_exporter
}

case_syslog() {
  echo "== syslog: rsyslogd stopped and started again during scrapes"
  if [ -e /dev/log ] || [ -L /dev/log ]; then
    verdict syslog SKIP "/dev/log exists and was not made by this script (another daemon or test uses it)"
    return
  fi
  mkdir -p "$work/syslog"
  rsyslog_start "$work/syslog" >/dev/null
  if [ -z "${TAVRIN_SYSLOG_FILE:-}" ]; then
    verdict syslog FAIL "rsyslogd did not start"
    return
  fi
  syslog_round refused "http://127.0.0.1:$(free_port)" 4
  start_holding_peer
  syslog_round held "http://127.0.0.1:$peer_port" 8
  stop_pid peer_pid
  rsyslog_stop
}

# ---------------------------------------------------------------------------
# A very large listing

# large_page BYTES FILE: a listing of records shaped like the recorded broker
# page, names large_queue_NNNNNN, exactly BYTES long; prints the record count.
large_page() {
  python3 - "$1" "$2" "$here/../tests/fixtures/queues-page.json" <<'PY'
import json, sys
size, out, fixture = int(sys.argv[1]), sys.argv[2], sys.argv[3]
page = json.load(open(fixture, encoding="utf-8"))
templates = []
for record in page["items"]:
    r = dict(record)
    r["name"], r["consumers"] = "@NAME@", -7777
    templates.append(json.dumps(r, separators=(",", ":")))  # ASCII only

def record(i, padding=None):
    text = templates[i % len(templates)].replace('"@NAME@"', '"large_queue_%06d"' % i, 1)
    text = text.replace(":-7777", ":%d" % (i % 5), 1)
    if padding is not None:  # one more argument, which the decoder skips
        text = text.replace('"arguments":{}', '"arguments":{"x-padding":"%s"}' % padding, 1)
    return text

def frame(count):
    return ('{"filtered_count":%d,"item_count":%d,"items":[' % (count, count),
            '],"page":1,"page_count":1,"page_size":%d,"total_count":%d}' % (count, count))

# Records while they fit; the last one's padding takes up the bytes left.
lengths, count = 0, 0
while True:
    head, tail = frame(count + 1)
    grown = lengths + len(record(count)) + (1 if count else 0)
    if len(head) + grown + len(tail) + len('"x-padding":""') > size:
        break
    lengths, count = grown, count + 1
head, tail = frame(count)
padding = size - len(head) - lengths - len(tail) - len('"x-padding":""')
assert padding >= 0
with open(out, "w", encoding="ascii") as f:
    f.write(head)
    for i in range(count):
        if i:
            f.write(",")
        f.write(record(i, "p" * padding if i == count - 1 else None))
    f.write(tail)
print(count)
PY
}

# served_page NAME BYTES: the page of large_page for the case NAME made the
# upstream's page.json, built once for every exporter of the run; prints
# its record count.
served_page() {
  local name=$1 bytes=$2 cache=$work/cache-$1
  mkdir -p "$work/upstream"
  if [ "$(cat "$cache.bytes" 2>/dev/null)" != "$bytes" ] || [ ! -s "$cache.json" ]; then
    large_page "$bytes" "$cache.json" >"$cache.count" || return 1
    echo "$bytes" >"$cache.bytes"
  fi
  ln -f "$cache.json" "$work/upstream/page.json"
  cat "$cache.count"
}

case_large() {
  echo "== large: three scrapes of a listing of $large_bytes bytes; exporter $exporter"
  local records
  records=$(served_page large "$large_bytes") || {
    verdict large FAIL "could not build the page"
    return
  }
  local size
  size=$(stat -c %s "$work/upstream/page.json")
  echo "page: $size bytes, $records records"
  local upstream_port
  upstream_port=$(free_port)
  nginx_start "$upstream_port" "$work/upstream"
  start_exporter "http://127.0.0.1:$upstream_port" large_queue
  echo "exporter before: $(exporter_sample), VmHWM $(proc_field "$exporter_pid" VmHWM) kB"
  local round status lines wall hwm
  for round in 1 2 3; do
    echo 5 >"/proc/$exporter_pid/clear_refs"  # VmHWM back to the present VmRSS
    read -r status wall < <(curl -s --max-time 300 -o "$work/answer" -w '%{http_code} %{time_total}\n' \
      "http://127.0.0.1:$exporter_port/metrics")
    lines=$(wc -l <"$work/answer")
    hwm=$(proc_field "$exporter_pid" VmHWM)
    echo "scrape $round: status $status, $lines lines, $(stat -c %s "$work/answer") bytes, ${wall} s;" \
      "peak VmHWM $hwm kB ($(awk -v h="$hwm" -v s="$size" 'BEGIN { printf "%.2f", h * 1024 / s }')x the body);" \
      "after: $(exporter_sample)"
    if [ "$status" != 200 ] || [ "$lines" -ne "$records" ]; then break; fi
  done
  local alive=1
  exporter_alive || alive=0
  if [ "$alive" = 0 ]; then
    verdict large FAIL "the exporter died or stopped answering"
  elif [ "$status" != 200 ] || [ "$lines" -ne "$records" ]; then
    verdict large FAIL "status $status with $lines lines, $records expected"
  elif [ "$(head -1 "$work/answer")" != "$(printf 'ecallmgr_fs_conferences_shared{conference_name="large_queue_000000", node_name="rabbit@localhost"} 0')" ] ||
    ! tail -1 "$work/answer" | grep -q "conference_name=\"large_queue_$(printf '%06d' $((records - 1)))\""; then
    verdict large FAIL "unexpected first or last line: $(head -1 "$work/answer") / $(tail -1 "$work/answer")"
  else
    verdict large PASS "200 with $lines lines in $wall s; peak VmHWM $hwm kB for a $size-byte body"
  fi
  stop_exporter
  nginx_stop
  rm -f "$work/upstream/page.json" "$work/answer"
}

case_burst() {
  echo "== burst: $burst_rounds rounds of $burst_scrapers scrapes at once of a listing of $burst_bytes bytes; exporter $exporter"
  local records
  records=$(served_page burst "$burst_bytes") || {
    verdict burst FAIL "could not build the page"
    return
  }
  echo "page: $(stat -c %s "$work/upstream/page.json") bytes, $records records"
  local upstream_port
  upstream_port=$(free_port)
  nginx_start "$upstream_port" "$work/upstream"
  start_exporter "http://127.0.0.1:$upstream_port" large_queue
  curl -s --max-time 300 -o /dev/null "http://127.0.0.1:$exporter_port/metrics"
  echo "exporter after one scrape: $(exporter_sample)"
  local round i wrong=0 pids
  for round in $(seq 1 "$burst_rounds"); do
    echo 5 >"/proc/$exporter_pid/clear_refs"  # VmHWM back to the present VmRSS
    pids=()
    for i in $(seq 1 "$burst_scrapers"); do
      curl -s --max-time 300 -o "$work/burst.$i" -w '%{http_code}' \
        "http://127.0.0.1:$exporter_port/metrics" >"$work/burst.$i.status" &
      pids+=($!)
    done
    wait "${pids[@]}"
    for i in $(seq 1 "$burst_scrapers"); do
      if [ "$(cat "$work/burst.$i.status")" != 200 ] || [ "$(wc -l <"$work/burst.$i")" -ne "$records" ]; then
        wrong=$((wrong + 1))
      fi
    done
    echo "round $round: peak VmHWM $(proc_field "$exporter_pid" VmHWM) kB; after: $(exporter_sample)"
  done
  sleep "$burst_idle"
  echo "after $burst_idle s without scrapes: $(exporter_sample)"
  if ! exporter_alive; then
    verdict burst FAIL "the exporter died or stopped answering"
  elif [ "$wrong" -ne 0 ]; then
    verdict burst FAIL "$wrong scrapes without status 200 and one line per record"
  else
    verdict burst PASS "$((burst_rounds * burst_scrapers)) scrapes, each 200 with $records lines"
  fi
  stop_exporter
  nginx_stop
  rm -f "$work/upstream/page.json" "$work"/burst.*
}

# ---------------------------------------------------------------------------
# A listing of records without consumer counts

case_zeros() {
  echo "== zeros: one scrape of a listing of $zeros_records records that are each 0; exporter $exporter"
  mkdir -p "$work/upstream"
  python3 -c 'import sys; n = int(sys.argv[1]); sys.stdout.write("{\"items\":[" + ",".join(["0"] * n) + "]}")' \
    "$zeros_records" >"$work/upstream/page.json"
  local size upstream_port
  size=$(stat -c %s "$work/upstream/page.json")
  upstream_port=$(free_port)
  nginx_start "$upstream_port" "$work/upstream"
  exporter_port=$(free_port)
  # The peak of the whole run, start to stop: /usr/bin/time -v.
  /usr/bin/time -v -o "$work/zeros.time" "$exporter" -listen-port "127.0.0.1:$exporter_port" \
    -url "http://127.0.0.1:$upstream_port" -consumer zeros \
    >"$work/exporter.out" 2>"$work/exporter.err" &
  local timer=$!
  wait_for_port "$exporter_port"
  exporter_pid=$(pgrep -P "$timer")
  local status wall lines bytes alive=1
  read -r status wall < <(curl -s --max-time 300 -o "$work/answer" -w '%{http_code} %{time_total}\n' \
    "http://127.0.0.1:$exporter_port/metrics")
  lines=$(wc -l <"$work/answer")
  bytes=$(stat -c %s "$work/answer")
  exporter_alive || alive=0
  kill "$exporter_pid" 2>/dev/null
  wait "$timer" 2>/dev/null
  exporter_pid=""
  local peak
  peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/zeros.time")
  echo "body $size bytes; scrape: status $status, $lines lines ($bytes bytes) in $wall s;" \
    "peak RSS ${peak} kB ($(awk -v p="$peak" -v s="$size" 'BEGIN { printf "%.1f", p * 1024 / s }')x the body);" \
    "$(grep -c 'Can not unmarshal JSON' "$work/exporter.out") decode-failure line(s)"
  if [ "$alive" = 0 ]; then
    verdict zeros FAIL "the exporter died or stopped answering"
  elif [ "$status" != 200 ] && [ "$status" != 500 ]; then
    verdict zeros FAIL "status $status"
  else
    verdict zeros PASS "status $status, peak RSS $peak kB for a $size-byte body of $zeros_records records"
  fi
  nginx_stop
  rm -f "$work/upstream/page.json" "$work/answer"
}

# ---------------------------------------------------------------------------
# Answers that come in time and take long to decode

# nginx on 127.0.0.1:PORT serving ROOT/page.json.gz at /api/queues with
# Content-Encoding: gzip, whatever the request asks for.
nginx_gzip_start() {
  local port=$1 root=$2
  chmod 755 "$root" "$(dirname "$root")"
  chmod 644 "$root/page.json.gz"
  _nginx_run "$port" "$root" auto "  server {
    listen 127.0.0.1:$port;
    root $root;
    location = /api/queues {
      default_type application/json;
      add_header Content-Encoding gzip;
      try_files /page.json.gz =404;
    }
  }"
}

# deadline_scrape NAME TIMEOUT: one scrape with the scraper's TIMEOUT, its
# figures and verdict.
deadline_scrape() {
  local name=$1 timeout=$2 status wall hwm line
  echo 5 >"/proc/$exporter_pid/clear_refs"  # VmHWM back to the present VmRSS
  : >"$work/exporter.err"
  read -r status wall < <(curl -s --max-time 300 -o "$work/answer" -w '%{http_code} %{time_total}\n' \
    -H "X-Prometheus-Scrape-Timeout-Seconds: $timeout" "http://127.0.0.1:$exporter_port/metrics")
  hwm=$(proc_field "$exporter_pid" VmHWM)
  sleep 0.2  # the diagnostic line may follow the answer
  line=$(tail -1 "$work/exporter.err" | cut -c1-160)
  echo "$name: status $status, $(wc -l <"$work/answer") lines in ${wall} s (timeout $timeout s);" \
    "peak VmHWM $hwm kB; line: ${line:-none}"
  if ! exporter_alive; then
    verdict "deadline $name" FAIL "the exporter died or stopped answering"
  elif [ "$status" != 200 ] && [ "$status" != 500 ]; then
    verdict "deadline $name" FAIL "status $status"
  elif awk -v w="$wall" -v t="$timeout" 'BEGIN { exit !(w > t + 1) }'; then
    verdict "deadline $name" FAIL "status $status after $wall s, past the timeout of $timeout s plus 1 s"
  else
    verdict "deadline $name" PASS "status $status in $wall s; peak VmHWM $hwm kB"
  fi
  rm -f "$work/answer"
}

case_deadline() {
  echo "== deadline: answers in time that take long to decode; exporter $exporter"
  local gz=$work/cache-deadline.json.gz upstream_port
  if [ "$(cat "$gz.bytes" 2>/dev/null)" != "$deadline_gzip_bytes" ] || [ ! -s "$gz" ]; then
    # Records of one short shape, as many as fit, gzipped as a broker would.
    # (yes ends on the pipe that head closes: head's status is the one.)
    { printf '{"items":['
      (set +o pipefail; yes '{"name":"deadline_queue","node":"n","consumers":1},' |
        head -c "$deadline_gzip_bytes")
    } | gzip -6 >"$gz" || {
      verdict deadline FAIL "could not build the gzip body"
      return
    }
    echo "$deadline_gzip_bytes" >"$gz.bytes"
  fi
  mkdir -p "$work/upstream-gz"
  ln -f "$gz" "$work/upstream-gz/page.json.gz"
  echo "(a) $deadline_gzip_bytes bytes gzipped to $(stat -c %s "$gz") bytes"
  upstream_port=$(free_port)
  nginx_gzip_start "$upstream_port" "$work/upstream-gz"
  start_exporter "http://127.0.0.1:$upstream_port" deadline_queue
  deadline_scrape "(a) gzip" 10
  stop_exporter
  nginx_stop

  local records name bytes timeout
  for name in b c; do
    if [ "$name" = b ]; then bytes=$deadline_page_bytes timeout=10; else
      bytes=$deadline_short_bytes timeout=$deadline_short_timeout
    fi
    records=$(served_page "deadline-$name" "$bytes") || {
      verdict deadline FAIL "could not build the page"
      return
    }
    echo "($name) a page of $(stat -c %s "$work/upstream/page.json") bytes, $records records"
    upstream_port=$(free_port)
    nginx_start "$upstream_port" "$work/upstream"
    start_exporter "http://127.0.0.1:$upstream_port" large_queue
    deadline_scrape "($name) page" "$timeout"
    stop_exporter
    nginx_stop
  done
  rm -f "$work/upstream/page.json"
}

# ---------------------------------------------------------------------------
# Plugin answers that cost work after their transfer

# plugin_upstream RECORDS SERIES NODES: nginx's root for an exporter with
# RMQ_PROMETHEUS_URL: an unpaged listing of RECORDS queues (plugin_q_N),
# spread over NODES nodes (n0, n1, ...; NODES 0: each queue a node of its
# own), and a 3.10 plugin answer of node n0 with SERIES consumer counts.
plugin_upstream() {
  mkdir -p "$work/upstream"
  rm -f "$work/upstream/"*.json "$work/upstream/"*.txt
  python3 - "$1" "$2" "$3" "$work/upstream" <<'PY'
import sys
records, series, nodes, root = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with open(root + "/unpaged.json", "w") as f:
    f.write("[")
    for i in range(records):
        node = "n%d" % (i if nodes == 0 else i % nodes)
        f.write('%s{"name":"plugin_q_%d","node":"%s","vhost":"/"}' % ("," if i else "", i, node))
    f.write("]")
with open(root + "/plugin.txt", "w") as f:
    f.write('rabbitmq_build_info{rabbitmq_version="3.10.8"} 1\n')
    f.write('rabbitmq_identity_info{rabbitmq_node="n0"} 1\n')
    for i in range(series):
        f.write('rabbitmq_detailed_queue_consumers{vhost="/",queue="plugin_q_%d"} %d\n' % (i, i % 3))
PY
}

# plugin_scrape NAME TIMEOUT: one scrape with the scraper's timeout header,
# its status, wall time and the exporter's first diagnostic line after it.
plugin_scrape() {
  local name=$1 timeout=$2 status wall before line
  before=$(wc -l <"$work/exporter.err")
  read -r status wall < <(curl -s --max-time 120 -o /dev/null -w '%{http_code} %{time_total}\n' \
    -H "X-Prometheus-Scrape-Timeout-Seconds: $timeout" "http://127.0.0.1:$exporter_port/metrics")
  sleep 0.2
  line=$(tail -n +"$((before + 1))" "$work/exporter.err" | grep -v "syslog delivery error" | head -1 | cut -c21- | cut -c1-200)
  echo "$name: status $status after ${wall} s (timeout ${timeout} s); $(exporter_sample); line: $line"
  local limit
  limit=$(awk -v t="$timeout" 'BEGIN { print t + 1 }')
  if awk -v w="$wall" -v l="$limit" 'BEGIN { exit !(w <= l) }'; then
    verdict "$name" PASS "answered $status within the timeout"
  else
    verdict "$name" FAIL "answered $status after ${wall} s, past ${timeout} s"
  fi
}

case_plugin() {
  echo "== plugin: listings and plugin answers that cost work after their transfer; exporter $exporter"
  local upstream_port
  local -a sizes=("60000 1 0 2" "120000 1 0 2" "1000 1500000 1 10" "1000 900000 1 2")
  local row records series nodes timeout
  for row in "${sizes[@]}"; do
    read -r records series nodes timeout <<<"$row"
    plugin_upstream "$records" "$series" "$nodes"
    upstream_port=$(free_port)
    nginx_start "$upstream_port" "$work/upstream"
    RMQ_PROMETHEUS_URL="http://127.0.0.1:$upstream_port" start_exporter "http://127.0.0.1:$upstream_port" plugin_q
    plugin_scrape "plugin-$records-queues-$series-series-$([ "$nodes" = 0 ] && echo "a-node-each" || echo "$nodes-node")" "$timeout"
    exporter_alive || verdict plugin FAIL "the exporter died"
    stop_exporter
    nginx_stop
  done
}

# startup_value SHAPE N: an RMQ_PROMETHEUS_URL of N addresses of one shape:
# plain (http://hNNNN), auth (a password each), ftp (none readable), nested
# (u:NNNN,...,u:NNNN@h: one user information across every comma).
startup_value() {
  python3 -c "
import sys
s, n = sys.argv[1], int(sys.argv[2])
f = {'plain': lambda i: 'http://h%04d' % i, 'auth': lambda i: 'http://:%04d@h/' % i,
     'ftp': lambda i: 'ftp://h%04d' % i, 'nested': lambda i: 'u:%04d' % i}[s]
print(','.join(f(i) for i in range(n)) + ('@h' if s == 'nested' else ''))" "$1" "$2"
}

case_startup() {
  echo "== startup: RMQ_PROMETHEUS_URL of many addresses, seconds until the exporter listens; exporter $exporter"
  local row shape count value port start pid waited
  for row in "plain 1000" "plain 9000" "auth 1000" "auth 8000" "ftp 9000" "nested 9000"; do
    read -r shape count <<<"$row"
    value=$(startup_value "$shape" "$count")
    port=$(free_port)
    start=$(date +%s.%N)
    RMQ_PROMETHEUS_URL=$value "$exporter" -listen-port "127.0.0.1:$port" >/dev/null 2>&1 &
    pid=$!
    waited=""
    while :; do
      if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
        waited=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
        break
      fi
      if awk -v a="$start" -v b="$(date +%s.%N)" -v l="$startup_limit" 'BEGIN { exit !(b - a > l) }'; then
        break
      fi
      sleep 0.02
    done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    if [ -n "$waited" ]; then
      verdict "startup-$shape-$count" "$(awk -v w="$waited" 'BEGIN { print (w <= 1 ? "PASS" : "FAIL") }')" \
        "listening after $waited s (${#value} bytes)"
    else
      verdict "startup-$shape-$count" FAIL "not listening after $startup_limit s (${#value} bytes)"
    fi
  done
}

# Runs a case for every exporter given, in turn.
each_exporter() {
  local first=$exporter
  for exporter in "${exporters[@]}"; do "$1"; done
  exporter=$first
}

case $mode in
broker) case_broker ;;
syslog) case_syslog ;;
large) each_exporter case_large ;;
burst) each_exporter case_burst ;;
zeros) each_exporter case_zeros ;;
deadline) each_exporter case_deadline ;;
plugin) each_exporter case_plugin ;;
startup) each_exporter case_startup ;;
all)
  case_broker
  case_syslog
  each_exporter case_large
  each_exporter case_burst
  each_exporter case_zeros
  each_exporter case_deadline
  each_exporter case_plugin
  each_exporter case_startup
  ;;
esac
[ "$failures" -eq 0 ]

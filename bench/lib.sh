# Shared pieces of the benchmark and load scripts. Source it, after setting
# `work` to a scratch folder of the script's own.
#   free_port                     a loopback port nothing answers on
#   wait_for_port PORT            until something listens on it (10 s at most)
#   proc_field PID FIELD          a field of /proc/PID/status (VmRSS, VmHWM, Threads)
#   open_fds PID                  how many descriptors PID holds
#   listing_page COUNT FILE       a listing page of COUNT records made from the
#                                 recorded broker page, names bench_queue_NNN
#   plugin_listing COUNT ROOT     for the exporter with RMQ_PROMETHEUS_URL, the
#                                 same COUNT queues as listing_page's:
#                                 ROOT/unpaged.json, the bare array the broker
#                                 answers to ?disable_stats=true&columns=name,
#                                 node,vhost,leader, and ROOT/plugin.txt, its
#                                 Prometheus plugin's answer to
#                                 /metrics/detailed?family=queue_consumer_count
#                                 (the same counts, the node named in
#                                 rabbitmq_identity_info)
#   nginx_start PORT ROOT         nginx on 127.0.0.1:PORT serving ROOT/page.json
#                                 at /api/queues (ROOT/unpaged.json when the
#                                 query asks for columns), ROOT/plugin.txt at
#                                 /metrics/detailed and ROOT/greeting.txt
#                                 elsewhere, keep-alive, no access log
#                                 (gzip-encoded to a client that asks, as the
#                                 broker does, when NGINX_GZIP=1); nginx_stop
#   nginx_proxy_start PORT TO ROOT  nginx on 127.0.0.1:PORT passing every
#                                 request to 127.0.0.1:TO over keep-alive
#                                 connections, nothing changed or cached
#                                 (files in ROOT): one hop and nothing else,
#                                 the least any program between a client
#                                 and the broker adds; stopped by nginx_stop
#   listing_upstream COUNT        nginx serving a COUNT-record listing page as
#                                 the management API; sets upstream_port
#   bench_cleanup                 for `trap bench_cleanup EXIT`: stops the
#                                 exporter of $exporter_pid and nginx, and
#                                 removes $work

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

free_port() {
  local port
  while :; do
    # Below the ephemeral range, where no client socket can hold it.
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

wait_for_port() {
  local i
  for i in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

proc_field() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

open_fds() { ls "/proc/$1/fd" | wc -l; }

listing_page() {
  python3 - "$1" "$2" "$bench_root/tests/fixtures/queues-page.json" <<'PY'
import json, sys
count, out, fixture = int(sys.argv[1]), sys.argv[2], sys.argv[3]
page = json.load(open(fixture, encoding="utf-8"))
records = page["items"]
items = []
for i in range(count):
    record = dict(records[i % len(records)])
    record["name"] = "bench_queue_%03d" % i
    record["consumers"] = i % 4
    items.append(record)
page["items"] = items
page["item_count"] = page["filtered_count"] = page["total_count"] = count
with open(out, "w", encoding="utf-8") as f:
    json.dump(page, f, separators=(",", ":"))
PY
}

plugin_listing() {
  python3 - "$1" "$2" "$bench_root/tests/fixtures/queues-page.json" <<'PY'
import json, sys
count, root, fixture = int(sys.argv[1]), sys.argv[2], sys.argv[3]
node = json.load(open(fixture, encoding="utf-8"))["items"][0]["node"]
# The broker's unpaged answer: every queue it has in its own order (virtual
# host, then name), each with the columns asked for that it has (a classic
# queue has no leader).
unpaged = [{"name": "bench_queue_%03d" % i, "node": node, "vhost": "/"} for i in range(count)]
with open(root + "/unpaged.json", "w", encoding="utf-8") as f:
    json.dump(unpaged, f, separators=(",", ":"))
# The 3.10 plugin's answer: the queues in an order of its own, with the counts
# of listing_page, then the build, identity and telemetry families.
lines = ["# TYPE rabbitmq_detailed_queue_consumers gauge",
         "# HELP rabbitmq_detailed_queue_consumers Consumers on a queue"]
for i in sorted(range(count), key=lambda i: (i * 7919) % count):
    lines.append('rabbitmq_detailed_queue_consumers{vhost="/",queue="bench_queue_%03d"} %d' % (i, i % 4))
lines += [
    "# TYPE rabbitmq_build_info untyped",
    "# HELP rabbitmq_build_info RabbitMQ & Erlang/OTP version info",
    'rabbitmq_build_info{rabbitmq_version="3.10.8",prometheus_plugin_version="3.10.8",'
    'prometheus_client_version="4.9.1",erlang_version="25.2.3"} 1',
    "# TYPE rabbitmq_identity_info untyped",
    "# HELP rabbitmq_identity_info RabbitMQ node & cluster identity info",
    'rabbitmq_identity_info{rabbitmq_node="%s",rabbitmq_cluster="%s",'
    'rabbitmq_cluster_permanent_id="rabbitmq-cluster-id-W9WOK6eMzod8uqGES4SFbg"} 1' % (node, node),
    "# TYPE telemetry_scrape_duration_seconds summary",
    "# HELP telemetry_scrape_duration_seconds Scrape duration",
    'telemetry_scrape_duration_seconds_count{registry="detailed",content_type="text/plain; version=0.0.4"} 6',
    'telemetry_scrape_duration_seconds_sum{registry="detailed",content_type="text/plain; version=0.0.4"} 0.018876201',
]
with open(root + "/plugin.txt", "w", encoding="utf-8") as f:
    f.write("\n".join(lines) + "\n")
PY
}

NGINX_PID=""
# _nginx_run PORT ROOT WORKERS SITE: nginx on 127.0.0.1:PORT with WORKERS
# worker processes, its files in ROOT, SITE the rest of its http block.
_nginx_run() {
  local port=$1 root=$2 workers=$3 site=$4
  cat >"$root/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $root/nginx.pid;
error_log $root/nginx-error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000000;
  keepalive_timeout 75s;
  client_body_temp_path $root;
  proxy_temp_path $root;
  fastcgi_temp_path $root;
  uwsgi_temp_path $root;
  scgi_temp_path $root;
$site
}
CONF
  "$(command -v nginx || echo /usr/sbin/nginx)" -c "$root/nginx.conf" -p "$root" &
  NGINX_PID=$!
  wait_for_port "$port"
}

nginx_start() {
  local port=$1 root=$2 gzip=""
  [ "${NGINX_GZIP:-0}" = 1 ] && gzip="gzip on; gzip_types application/json; gzip_min_length 0;"
  # nginx's workers run as another user: they must reach ROOT.
  chmod 755 "$root" "$(dirname "$root")"
  chmod 644 "$root"/*.json "$root"/*.txt 2>/dev/null || true
  _nginx_run "$port" "$root" auto "  $gzip
  map \$arg_columns \$listing { \"\" /page.json; default /unpaged.json; }
  server {
    listen 127.0.0.1:$port;
    root $root;
    default_type text/plain;
    location = /api/queues { default_type application/json; try_files \$listing =404; }
    location = /metrics/detailed { try_files /plugin.txt =404; }
    location / { try_files /greeting.txt =404; }
  }"
}

nginx_proxy_start() {
  local port=$1 to=$2 root=$3
  mkdir -p "$root"
  chmod 755 "$root"
  _nginx_run "$port" "$root" 1 "  upstream broker { server 127.0.0.1:$to; keepalive 4; }
  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_pass http://broker;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
    }
  }"
}

nginx_stop() {
  [ -n "$NGINX_PID" ] || return 0
  kill "$NGINX_PID" 2>/dev/null
  wait "$NGINX_PID" 2>/dev/null
  NGINX_PID=""
}

listing_upstream() {
  mkdir -p "$work/upstream"
  listing_page "$1" "$work/upstream/page.json"
  upstream_port=$(free_port)
  nginx_start "$upstream_port" "$work/upstream"
}

exporter_pid=""
bench_cleanup() {
  set +e
  [ -n "$exporter_pid" ] && kill "$exporter_pid" 2>/dev/null && wait "$exporter_pid" 2>/dev/null
  nginx_stop
  rm -rf "$work"
}

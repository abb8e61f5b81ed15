# A private RabbitMQ broker with the management plugin, on loopback, for the
# tests, the benchmarks and the demo. Source this file, then:
#   broker_start DIR [AMQP_PORT] [MANAGEMENT_PORT]   (node name from
#                                 TAVRIN_BROKER_NODE, default rabbit@localhost)
#   broker_queue NAME CONSUMERS   declare a queue and attach consumers
#   broker_settle NAME CONSUMERS [VHOST]  wait until the management API
#                                 shows them (virtual host default /)
#   broker_stop                   stop the consumers and the broker
#   broker_stop_node DIR          stop the node of an earlier broker_start DIR
#                                 or broker_join_node DIR (one more node beside
#                                 the current one; a joined node before the
#                                 node it joined)
#   broker_join_node DIR AMQP_PORT MANAGEMENT_PORT [FIRST_DIR]
#                                 start a second node in DIR, joined in one
#                                 cluster with the node of FIRST_DIR (default:
#                                 the current node), with the same user,
#                                 plugins and settings; node name from
#                                 TAVRIN_BROKER_JOIN_NODE, default the first
#                                 node's name with -2 (tavrin-a-2@localhost)
#   broker_queue_on DIR NAME CONSUMERS [classic|quorum]
#                                 declare a queue that lives on the node of DIR
#                                 (its leader, for a quorum queue) and attach
#                                 consumers through that node
#   broker_settle_plugin DIR NAME CONSUMERS [VHOST]
#                                 wait until the Prometheus plugin of the node
#                                 of DIR shows them
# broker_start exports TAVRIN_BROKER_URL, TAVRIN_BROKER_USER,
# TAVRIN_BROKER_PASSWORD and TAVRIN_BROKER_AMQP_PORT. broker_join_node exports
# TAVRIN_BROKER2_NODE, TAVRIN_BROKER2_URL, TAVRIN_BROKER2_AMQP_PORT and, with
# the Prometheus plugin, TAVRIN_BROKER2_PROMETHEUS_URL.
# Opt-in: TAVRIN_BROKER_CONF_EXTRA, more rabbitmq.conf lines (one setting a
# line), such as "management_agent.disable_metrics_collector = true".
# Opt-in: TAVRIN_BROKER_PLUGINS, more plugins to enable beside the management
# plugin (space-separated). With rabbitmq_prometheus among them, its metrics
# listen on 127.0.0.1:TAVRIN_BROKER_PROMETHEUS_PORT (default: the management
# port + 10), exported as TAVRIN_BROKER_PROMETHEUS_URL.

BROKER_DIR=""
BROKER_CONSUMER_PIDS=()

_broker_env() {
  env -i PATH=/usr/lib/rabbitmq/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME="$BROKER_DIR/home" LANG=C.UTF-8 LC_ALL=C.UTF-8 \
    RABBITMQ_NODENAME="$BROKER_NODE" \
    RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
    RABBITMQ_DIST_PORT="$BROKER_DIST_PORT" \
    ERL_EPMD_ADDRESS=127.0.0.1 \
    ERL_EPMD_PORT="$BROKER_EPMD_PORT" \
    RABBITMQ_CONFIG_FILE="$BROKER_DIR/rabbitmq.conf" \
    RABBITMQ_ENABLED_PLUGINS_FILE="$BROKER_DIR/enabled_plugins" \
    RABBITMQ_MNESIA_BASE="$BROKER_DIR/mnesia" \
    RABBITMQ_LOG_BASE="$BROKER_DIR/log" \
    RABBITMQ_PID_FILE="$BROKER_DIR/rabbit.pid" \
    RABBITMQ_CONF_ENV_FILE="$BROKER_DIR/rabbitmq-env.conf" \
    "$@"
}

broker_ctl() { _broker_env rabbitmqctl -n "$BROKER_NODE" "$@"; }

broker_start() {
  BROKER_DIR=$1
  local amqp_port=${2:-5672} management_port=${3:-15672}
  # Every port stays below the ephemeral range (32768 and up), where a
  # client socket or one in TIME_WAIT could hold it.
  BROKER_DIST_PORT=$((amqp_port + 2))
  BROKER_EPMD_PORT=${TAVRIN_EPMD_PORT:-4369}
  BROKER_NODE=${TAVRIN_BROKER_NODE:-rabbit@localhost}
  # The port mapper: ours, started here and stopped by its pid, unless one
  # already answers on its port.
  BROKER_EPMD_PID=""
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$BROKER_EPMD_PORT") 2>/dev/null; then
    _broker_env epmd -address 127.0.0.1 -port "$BROKER_EPMD_PORT" </dev/null >/dev/null 2>&1 &
    BROKER_EPMD_PID=$!
    local i
    for i in $(seq 1 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$BROKER_EPMD_PORT") 2>/dev/null && break
      sleep 0.05
    done
  fi
  mkdir -p "$BROKER_DIR"/{home,mnesia,log}
  BROKER_DIR=$(cd "$BROKER_DIR" && pwd)
  chmod 700 "$BROKER_DIR/home"
  : >"$BROKER_DIR/rabbitmq-env.conf"
  local plugins=rabbitmq_management plugin prometheus_port=""
  for plugin in ${TAVRIN_BROKER_PLUGINS:-}; do
    plugins+=",$plugin"
    [ "$plugin" = rabbitmq_prometheus ] &&
      prometheus_port=${TAVRIN_BROKER_PROMETHEUS_PORT:-$((management_port + 10))}
  done
  echo "[$plugins]." >"$BROKER_DIR/enabled_plugins"
  TAVRIN_BROKER_USER=${TAVRIN_BROKER_USER:-tavrin}
  TAVRIN_BROKER_PASSWORD=${TAVRIN_BROKER_PASSWORD:-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')}
  cat >"$BROKER_DIR/rabbitmq.conf" <<CONF
listeners.tcp.1 = 127.0.0.1:$amqp_port
management.tcp.ip = 127.0.0.1
management.tcp.port = $management_port
loopback_users = none
default_user = $TAVRIN_BROKER_USER
default_pass = $TAVRIN_BROKER_PASSWORD
default_user_tags.administrator = true
collect_statistics_interval = 1000
management.sample_retention_policies.global.minute = 1
management.sample_retention_policies.basic.minute = 1
management.sample_retention_policies.detailed.10 = 1
log.console = false
log.file.level = warning
CONF
  if [ -n "$prometheus_port" ]; then
    printf 'prometheus.tcp.ip = 127.0.0.1\nprometheus.tcp.port = %s\n' "$prometheus_port" \
      >>"$BROKER_DIR/rabbitmq.conf"
  fi
  if [ -n "${TAVRIN_BROKER_CONF_EXTRA:-}" ]; then
    printf '%s\n' "$TAVRIN_BROKER_CONF_EXTRA" >>"$BROKER_DIR/rabbitmq.conf"
  fi
  chmod 600 "$BROKER_DIR/rabbitmq.conf"
  # Started in its own folder, where a crash dump of the node would land.
  (cd "$BROKER_DIR" && _broker_env rabbitmq-server -detached) >"$BROKER_DIR/start.log" 2>&1 || {
    echo "broker: could not start (see $BROKER_DIR/start.log)" >&2
    return 1
  }
  if ! broker_ctl wait --timeout 120 "$BROKER_DIR/rabbit.pid" >>"$BROKER_DIR/start.log" 2>&1; then
    echo "broker: did not come up; last lines of its log:" >&2
    tail -20 "$BROKER_DIR"/log/*.log "$BROKER_DIR/start.log" >&2 2>/dev/null
    return 1
  fi
  # The management listener comes up a moment after the node.
  local i
  for i in $(seq 1 300); do
    curl -fsS -o /dev/null -u "$TAVRIN_BROKER_USER:$TAVRIN_BROKER_PASSWORD" \
      "http://127.0.0.1:$management_port/api/overview" 2>/dev/null && break
    sleep 0.1
  done
  cat >"$BROKER_DIR/settings.env" <<SETTINGS
BROKER_DIST_PORT=$BROKER_DIST_PORT
BROKER_EPMD_PORT=$BROKER_EPMD_PORT
BROKER_NODE=$BROKER_NODE
BROKER_MANAGEMENT_PORT=$management_port
BROKER_AMQP_PORT=$amqp_port
BROKER_PROMETHEUS_PORT=$prometheus_port
SETTINGS
  export TAVRIN_BROKER_URL="http://127.0.0.1:$management_port"
  export TAVRIN_BROKER_USER TAVRIN_BROKER_PASSWORD
  export TAVRIN_BROKER_AMQP_PORT=$amqp_port
  if [ -n "$prometheus_port" ]; then
    export TAVRIN_BROKER_PROMETHEUS_URL="http://127.0.0.1:$prometheus_port"
  fi
}

_amqp_args() {
  echo "--server=127.0.0.1 --port=$TAVRIN_BROKER_AMQP_PORT --username=$TAVRIN_BROKER_USER --password=$TAVRIN_BROKER_PASSWORD"
}

# broker_queue NAME CONSUMERS: declares NAME and attaches CONSUMERS consumers.
broker_queue() {
  local name=$1 consumers=${2:-0} i
  # shellcheck disable=SC2046
  amqp-declare-queue $(_amqp_args) -q "$name" >/dev/null
  for ((i = 0; i < consumers; i++)); do
    # shellcheck disable=SC2046
    amqp-consume $(_amqp_args) -q "$name" cat </dev/null >/dev/null 2>&1 &
    BROKER_CONSUMER_PIDS+=($!)
  done
}

_percent_encode() {
  local s=$1 out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
      [a-zA-Z0-9._~-]) out+=$c ;;
      *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  printf '%s' "$out"
}

# broker_settle NAME CONSUMERS [VHOST]: waits until the listing shows NAME,
# in VHOST (default /), with its consumer count (statistics reach the
# management API after a second or two).
broker_settle() {
  local name=$1 consumers=$2 vhost=${3:-/} i
  for i in $(seq 1 200); do
    if curl -fsS -u "$TAVRIN_BROKER_USER:$TAVRIN_BROKER_PASSWORD" \
      "$TAVRIN_BROKER_URL/api/queues/$(_percent_encode "$vhost")/$(_percent_encode "$name")" 2>/dev/null |
      grep -q "\"consumers\":$consumers[,}]"; then
      return 0
    fi
    sleep 0.1
  done
  echo "broker: queue $name never showed $consumers consumers" >&2
  return 1
}

# _node_setting DIR NAME: one setting of the node that broker_start DIR or
# broker_join_node DIR started (settings.env), without touching the current
# node's.
_node_setting() {
  (
    # shellcheck disable=SC1091
    source "$1/settings.env" && printf '%s' "${!2}"
  )
}

# broker_join_node DIR AMQP_PORT MANAGEMENT_PORT [FIRST_DIR]: starts a node in
# DIR as broker_start does and joins it to the node of FIRST_DIR (default: the
# current node), so that the two make one cluster: the management API of
# either lists every queue of both, and each node's Prometheus plugin answers
# for the queues that live on that node. The current node stays the one the
# other functions act on.
broker_join_node() {
  local dir=$1 amqp_port=$2 management_port=$3 first_dir=${4:-$BROKER_DIR}
  local first_node node prometheus_port i
  first_node=$(_node_setting "$first_dir" BROKER_NODE)
  if [ -z "$first_node" ]; then
    echo "broker: no node was started in $first_dir" >&2
    return 1
  fi
  node=${TAVRIN_BROKER_JOIN_NODE:-${first_node%@*}-2@${first_node#*@}}
  # Nodes with different cookies cannot talk: the second takes the first's
  # before it first starts.
  mkdir -p "$dir/home"
  install -m 400 "$first_dir/home/.erlang.cookie" "$dir/home/.erlang.cookie" || return 1
  (
    # Its own Prometheus port: the management port + 10.
    unset TAVRIN_BROKER_PROMETHEUS_PORT
    TAVRIN_BROKER_NODE=$node broker_start "$dir" "$amqp_port" "$management_port" || exit 1
    # A node joins a cluster empty: its own users and queues go with the
    # reset, the cluster's (the same user) come with the join.
    if ! {
      broker_ctl stop_app && broker_ctl reset && broker_ctl join_cluster "$first_node" &&
        broker_ctl start_app && broker_ctl await_startup --timeout 120
    } >>"$BROKER_DIR/start.log" 2>&1; then
      echo "broker: $node could not join $first_node (see $BROKER_DIR/start.log)" >&2
      exit 1
    fi
  ) || return 1
  prometheus_port=$(_node_setting "$dir" BROKER_PROMETHEUS_PORT)
  # The listeners come back a moment after the application.
  for i in $(seq 1 300); do
    curl -fsS -o /dev/null -u "$TAVRIN_BROKER_USER:$TAVRIN_BROKER_PASSWORD" \
      "http://127.0.0.1:$management_port/api/overview" 2>/dev/null &&
      { [ -z "$prometheus_port" ] ||
        curl -fsS -o /dev/null "http://127.0.0.1:$prometheus_port/metrics/detailed" 2>/dev/null; } &&
      break
    sleep 0.1
  done
  export TAVRIN_BROKER2_NODE=$node
  export TAVRIN_BROKER2_URL="http://127.0.0.1:$management_port"
  export TAVRIN_BROKER2_AMQP_PORT=$amqp_port
  if [ -n "$prometheus_port" ]; then
    export TAVRIN_BROKER2_PROMETHEUS_URL="http://127.0.0.1:$prometheus_port"
  fi
}

# broker_queue_on DIR NAME CONSUMERS [classic|quorum]: declares NAME (virtual
# host /) so that it lives on the node of DIR, and attaches CONSUMERS
# consumers through that node. A classic queue is declared through the node's
# AMQP port, which places it there; a quorum queue (durable, a member on
# every node) through the node's management API, which makes that node its
# leader.
broker_queue_on() {
  local dir=$1 name=$2 consumers=${3:-0} type=${4:-classic} i amqp_port management_port
  amqp_port=$(_node_setting "$dir" BROKER_AMQP_PORT)
  management_port=$(_node_setting "$dir" BROKER_MANAGEMENT_PORT)
  local amqp_args=(--server=127.0.0.1 "--port=$amqp_port" "--username=$TAVRIN_BROKER_USER"
    "--password=$TAVRIN_BROKER_PASSWORD")
  case $type in
    classic) amqp-declare-queue "${amqp_args[@]}" -q "$name" >/dev/null || return 1 ;;
    quorum)
      curl -fsS -o /dev/null -u "$TAVRIN_BROKER_USER:$TAVRIN_BROKER_PASSWORD" -X PUT \
        -H 'Content-Type: application/json' \
        --data '{"durable":true,"arguments":{"x-queue-type":"quorum"}}' \
        "http://127.0.0.1:$management_port/api/queues/%2F/$(_percent_encode "$name")" || return 1
      ;;
    *)
      echo "broker: no queue type $type (classic or quorum)" >&2
      return 1
      ;;
  esac
  for ((i = 0; i < consumers; i++)); do
    amqp-consume "${amqp_args[@]}" -q "$name" cat </dev/null >/dev/null 2>&1 &
    BROKER_CONSUMER_PIDS+=($!)
  done
}

# broker_settle_plugin DIR NAME CONSUMERS [VHOST]: waits until the Prometheus
# plugin of the node of DIR shows NAME, in VHOST (default /), with its
# consumer count. The plugin answers for the queues that live on its node,
# and its counts follow each queue's own timer: a classic queue's statistics
# (collect_statistics_interval, 1 s here), a quorum queue's leader tick (5 s;
# 10 s seen on a loaded machine).
broker_settle_plugin() {
  local dir=$1 name=$2 consumers=$3 vhost=${4:-/} port i
  port=$(_node_setting "$dir" BROKER_PROMETHEUS_PORT)
  if [ -z "$port" ]; then
    echo "broker: the node of $dir has no Prometheus plugin" >&2
    return 1
  fi
  for i in $(seq 1 600); do
    # The 3.10 plugin writes names into its labels as they are, unescaped.
    if curl -fsS "http://127.0.0.1:$port/metrics/detailed?family=queue_consumer_count" 2>/dev/null |
      grep -qxF "rabbitmq_detailed_queue_consumers{vhost=\"$vhost\",queue=\"$name\"} $consumers"; then
      return 0
    fi
    sleep 0.1
  done
  echo "broker: the plugin of $dir never showed $name with $consumers consumers" >&2
  return 1
}

broker_stop_consumers() {
  local pid
  for pid in "${BROKER_CONSUMER_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${BROKER_CONSUMER_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  BROKER_CONSUMER_PIDS=()
}

# Stops the node by its pid (rabbitmqctl stop takes several seconds more).
broker_kill() {
  [ -n "$BROKER_DIR" ] || return 0
  local pid
  pid=$(cat "$BROKER_DIR/rabbit.pid" 2>/dev/null) || return 0
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
  rm -f "$BROKER_DIR/rabbit.pid"
}

# broker_pause DIR / broker_resume DIR: stop the node of a running
# broker_start and start it again with the same settings (for tests that
# need the broker gone for a while; queues are declared again by the caller).
broker_pause() {
  BROKER_DIR=$1
  broker_kill
}

broker_resume() {
  BROKER_DIR=$1
  # shellcheck disable=SC1091
  source "$BROKER_DIR/settings.env"
  (cd "$BROKER_DIR" && _broker_env rabbitmq-server -detached) >>"$BROKER_DIR/start.log" 2>&1 || return 1
  broker_ctl wait --timeout 120 "$BROKER_DIR/rabbit.pid" >>"$BROKER_DIR/start.log" 2>&1 || return 1
  local i
  for i in $(seq 1 300); do
    curl -fsS -o /dev/null "http://127.0.0.1:$BROKER_MANAGEMENT_PORT/api/overview" \
      -u "$TAVRIN_BROKER_USER:$TAVRIN_BROKER_PASSWORD" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# broker_stop_node DIR: stops the node that broker_start DIR started, by its
# pid, leaving the current node, its consumers and the port mapper alone.
broker_stop_node() {
  local BROKER_DIR=$1
  broker_kill
}

broker_stop() {
  broker_stop_consumers
  broker_kill
  if [ -n "${BROKER_EPMD_PID:-}" ]; then
    # The port mapper itself; the shell that runs it ends with it.
    pkill -P "$BROKER_EPMD_PID" 2>/dev/null
    wait "$BROKER_EPMD_PID" 2>/dev/null
    BROKER_EPMD_PID=""
  fi
}

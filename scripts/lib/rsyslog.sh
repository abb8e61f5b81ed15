# A private rsyslogd on /dev/log for the tests, writing facility local7 to a
# file that they read. Source this file, then:
#   rsyslog_start DIR   start it when no /dev/log exists (config, work files,
#                       pid file and DIR/local7.log all in DIR) and export
#                       TAVRIN_SYSLOG_FILE=DIR/local7.log; when a /dev/log
#                       that is not ours exists, say so and leave
#                       TAVRIN_SYSLOG_FILE unset so the tests needing it skip;
#                       a /dev/log socket that nobody reads is removed first
#   rsyslog_stop        stop the daemon that rsyslog_start started, if any
# The file holds each message as received, "<190>Dec  4 09:05:07 tag[pid]: ...",
# one line per message.

RSYSLOG_DIR=""
RSYSLOG_PID=""

_rsyslog_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

rsyslog_start() {
  local dir=$1 i
  unset TAVRIN_SYSLOG_FILE
  # A socket left by a daemon that was killed (a machine reused after its
  # processes ended) takes no message: nobody owns it, so it is removed.
  local answer
  if [ -S /dev/log ] && [ ! -L /dev/log ]; then
    answer=$(logger -u /dev/log --socket-errors=on -d -p local7.debug "tavrin: is anyone reading /dev/log" 2>&1) ||
      true
  fi
  if [[ ${answer:-} == *"Connection refused"* ]]; then
    echo "rsyslog: /dev/log is a socket nobody reads (left by a daemon that died); removing it" >&2
    _rsyslog_sudo rm -f /dev/log
  fi
  if [ -e /dev/log ] || [ -L /dev/log ]; then
    echo "rsyslog: /dev/log already exists and was not made by these scripts;" \
      "the tests that read the system log will be skipped" \
      "(if it is left over from a daemon that has died, remove it and run again)" >&2
    return 0
  fi
  if ! command -v rsyslogd >/dev/null 2>&1 && [ ! -x /usr/sbin/rsyslogd ]; then
    echo "rsyslog: rsyslogd is not installed (package rsyslog);" \
      "the tests that read the system log will be skipped" >&2
    return 0
  fi
  mkdir -p "$dir/work"
  dir=$(cd "$dir" && pwd)
  cat >"$dir/rsyslog.conf" <<CONF
# Only the local socket /dev/log as input; facility local7 to one file, each
# message exactly as it arrived.
global(workDirectory="$dir/work")
module(load="imuxsock" SysSock.Use="on" SysSock.RateLimit.Interval="0")
template(name="TavrinRaw" type="string" string="%rawmsg%\n")
local7.* action(type="omfile" file="$dir/local7.log" template="TavrinRaw")
CONF
  : >"$dir/local7.log"
  chmod 644 "$dir/local7.log"
  if ! _rsyslog_sudo /usr/sbin/rsyslogd -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" \
    >"$dir/start.log" 2>&1; then
    echo "rsyslog: rsyslogd did not start:" >&2
    cat "$dir/start.log" >&2
    return 1
  fi
  RSYSLOG_DIR=$dir
  for ((i = 0; i < 200; i++)); do
    [ -S /dev/log ] && [ -s "$dir/rsyslogd.pid" ] && break
    sleep 0.05
  done
  if [ ! -S /dev/log ] || [ ! -s "$dir/rsyslogd.pid" ]; then
    echo "rsyslog: /dev/log did not appear within 10 s:" >&2
    cat "$dir/start.log" >&2
    rsyslog_stop
    return 1
  fi
  RSYSLOG_PID=$(cat "$dir/rsyslogd.pid")
  export TAVRIN_SYSLOG_FILE="$dir/local7.log"
}

rsyslog_stop() {
  local pid=${RSYSLOG_PID:-} i
  if [ -z "$pid" ] && [ -n "${RSYSLOG_DIR:-}" ] && [ -s "$RSYSLOG_DIR/rsyslogd.pid" ]; then
    pid=$(cat "$RSYSLOG_DIR/rsyslogd.pid")
  fi
  RSYSLOG_PID=""
  RSYSLOG_DIR=""
  [ -n "$pid" ] || return 0
  _rsyslog_sudo kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 200; i++)); do
    _rsyslog_sudo kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  echo "rsyslog: rsyslogd (pid $pid) is still running 10 s after TERM" >&2
  return 1
}

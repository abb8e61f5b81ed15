# The Prometheus side of the package (packaging/prometheus/), checked with
# promtool: the example configuration with its scrape job, the alerting
# rules, and the rules' unit tests (tests/prometheus/), which feed series
# and expect each alert to fire and to stay quiet. Source this file, then:
#   prometheus_check
# Prints one ok/FAILED line per check; returns 1 when any failed.

prometheus_check() {
  local root failed=0 what
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  local -a checks=(
    "check config|promtool check config $root/packaging/prometheus/prometheus.yml"
    "check rules|promtool check rules $root/packaging/prometheus/tavrin-exporter.rules.yml"
    "test rules|promtool test rules $root/tests/prometheus/tavrin-exporter.rules.test.yml"
  )
  local check out
  for check in "${checks[@]}"; do
    what=${check%%|*}
    # shellcheck disable=SC2086
    if out=$(${check#*|} 2>&1); then
      echo "prometheus: ok: promtool $what"
    else
      printf '%s\n' "$out" | sed 's/^/  /' >&2
      echo "prometheus: FAILED: promtool $what" >&2
      failed=1
    fi
  done
  return $failed
}

# The Debian package, checked end to end: built from an optimised build
# folder; its control fields, its files and their modes; lintian (no error,
# no warning, no hardening tag); installed with apt-get; the binary's
# hardening; the manual page; the installed exporter scraped against the
# test broker; the installed unit through systemd-analyze (verify, and its
# exposure score); a removal that keeps the settings file (with an
# administrator's edit); a purge that leaves nothing; and a purge straight
# after an installation. The service under a running systemd is
# scripts/system_test's. Source this file with
# scripts/lib/packages.sh and scripts/lib/broker.sh, start the broker, then:
#   package_check BUILD_DIR
# Each check prints one ok/FAILED line; the function returns 1 when any
# failed, and leaves the package purged. It runs as root or with sudo.

PKG_NAME=tavrin-exporter
PKG_UNIT=tavrin-exporter.service
PKG_SETTINGS=/etc/default/tavrin-exporter
# What the package holds: mode, owner and path of every file (directories
# aside).
PKG_EXPECTED_FILES="-rw------- root/root /etc/default/tavrin-exporter
-rw-r--r-- root/root /usr/lib/systemd/system/tavrin-exporter.service
-rw-r--r-- root/root /usr/share/doc/tavrin-exporter/README.md
-rw-r--r-- root/root /usr/share/doc/tavrin-exporter/changelog.gz
-rw-r--r-- root/root /usr/share/doc/tavrin-exporter/copyright
-rw-r--r-- root/root /usr/share/doc/tavrin-exporter/examples/prometheus.yml
-rw-r--r-- root/root /usr/share/doc/tavrin-exporter/examples/tavrin-exporter.rules.yml
-rw-r--r-- root/root /usr/share/lintian/overrides/tavrin-exporter
-rw-r--r-- root/root /usr/share/man/man1/tavrin-exporter.1.gz
-rwxr-xr-x root/root /usr/bin/tavrin-exporter"
PKG_MAN_PAGE=/usr/share/man/man1/tavrin-exporter.1.gz
# The libcurl the transfer options need (CMakeLists.txt).
PKG_LIBCURL_FLOOR=7.87.0
# The highest exposure score of systemd-analyze security for the unit.
PKG_MAX_EXPOSURE=2.0

_pkg_failed=0

_pkg_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

_pkg_apt() {
  # RUNLEVEL=1: services of other packages apt might pull in stay down.
  _pkg_sudo env DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 apt-get "$@"
}

_pkg_ok() { echo "package: ok: $*"; }
_pkg_fail() {
  echo "package: FAILED: $*" >&2
  _pkg_failed=$((_pkg_failed + 1))
}
# _pkg_check DESCRIPTION COMMAND...: one check, reported either way.
_pkg_check() {
  local what=$1
  shift
  if "$@"; then _pkg_ok "$what"; else _pkg_fail "$what"; fi
}

# The package's state in dpkg's database: installed, config-files, or
# not-installed (also when dpkg has never heard of it).
_pkg_state() {
  local s
  s=$(dpkg-query -W -f='${db:Status-Status}' "$PKG_NAME" 2>/dev/null) || s=""
  echo "${s:-not-installed}"
}

_pkg_state_is() { [ "$(_pkg_state)" = "$1" ]; }

# _pkg_field DEB FIELD EXPECTED
_pkg_field_is() { [ "$(dpkg-deb -f "$1" "$2")" = "$3" ]; }

# Depends names each package given (any version).
_pkg_depends_on() {
  local depends=$1 p
  shift
  for p in "$@"; do
    printf '%s\n' "$depends" | tr ',|' '\n' | sed 's/^ *//; s/[ (].*//' | grep -qx "$p" || {
      echo "  Depends has no $p: $depends" >&2
      return 1
    }
  done
}

# Depends names libcurl4 once, with the floor the client needs or higher.
_pkg_one_libcurl() {
  local entries
  entries=$(printf '%s\n' "$1" | tr ',' '\n' | sed 's/^ *//' | grep '^libcurl4[ (]' || true)
  if [ "$(printf '%s\n' "$entries" | grep -c .)" != 1 ]; then
    echo "  libcurl4 in Depends: ${entries:-none}" >&2
    return 1
  fi
  local floor
  floor=$(printf '%s\n' "$entries" | sed -n 's/^libcurl4 (>= \(.*\))$/\1/p')
  [ -n "$floor" ] && dpkg --compare-versions "$floor" ge "$PKG_LIBCURL_FLOOR" || {
    echo "  libcurl4 in Depends: $entries; needed: >= $PKG_LIBCURL_FLOOR" >&2
    return 1
  }
}

# mode, owner and path of each entry of the package (dpkg-deb -c), with
# the leading "." taken off the path.
_pkg_listing() {
  dpkg-deb -c "$1" | awk '{ p = $6; sub(/^\./, "", p); print $1, $2, p }'
}

_pkg_same_text() {
  if [ "$1" = "$2" ]; then return 0; fi
  echo "  expected:" >&2
  printf '%s\n' "$2" | sed 's/^/    /' >&2
  echo "  got:" >&2
  printf '%s\n' "$1" | sed 's/^/    /' >&2
  return 1
}

_pkg_dirs_standard() {
  local bad
  bad=$(printf '%s\n' "$1" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
  [ -z "$bad" ] || {
    echo "  unusual directories: $bad" >&2
    return 1
  }
}

_pkg_installed_mode() { [ "$(_pkg_sudo stat -c '%a %U:%G' "$1" 2>/dev/null)" = "$2" ]; }

_pkg_conffile_registered() {
  dpkg-query -W -f='${Conffiles}\n' "$PKG_NAME" | grep -q "^ $PKG_SETTINGS "
}

# The settings file is there, root's only, and holds the line given.
_pkg_settings_hold() {
  _pkg_sudo grep -qxF "$1" "$PKG_SETTINGS" && _pkg_installed_mode "$PKG_SETTINGS" "600 root:root"
}

# None of the package's files, nor its settings file, nor any trace of the
# unit's enablement or mask.
_pkg_nothing_left() {
  local files=$1 path left=""
  while read -r path; do
    [ -n "$path" ] || continue
    if _pkg_sudo test -e "$path" || _pkg_sudo test -L "$path"; then left+=" $path"; fi
  done <<<"$files"
  for path in "$PKG_SETTINGS" /usr/share/doc/$PKG_NAME; do
    if _pkg_sudo test -e "$path"; then left+=" $path"; fi
  done
  left+=$(_pkg_sudo find /etc/systemd /var/lib/systemd -name "$PKG_UNIT*" -printf ' %p' 2>/dev/null)
  [ -z "$left" ] || {
    echo "  left behind:$left" >&2
    return 1
  }
}

# _pkg_scrape_installed: runs /usr/bin/tavrin-exporter against the test
# broker, as the package installed it, and checks the line of a queue of
# its own.
_pkg_scrape_installed() {
  if [ -z "${TAVRIN_BROKER_URL:-}" ]; then
    echo "  no test broker (TAVRIN_BROKER_URL is not set)" >&2
    return 1
  fi
  local queue="tavrin-package-check-$$-$RANDOM" dir port pid="" body line
  broker_queue "$queue" 1 && broker_settle "$queue" 1 || return 1
  dir=$(mktemp -d)
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 10000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue # taken
    RMQ_PASSWORD=$TAVRIN_BROKER_PASSWORD /usr/bin/tavrin-exporter -listen-port "127.0.0.1:$port" \
      -url "$TAVRIN_BROKER_URL" -username "$TAVRIN_BROKER_USER" -consumer "$queue" \
      >"$dir/out" 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do
      curl -fsS --noproxy '*' -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && break 2
      kill -0 "$pid" 2>/dev/null || break # it could not listen: another port
      sleep 0.05
    done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    pid=""
  done
  if [ -z "$pid" ]; then
    echo "  the installed exporter never answered; its output:" >&2
    cat "$dir/out" >&2
    rm -rf "$dir"
    return 1
  fi
  body=$(curl -sS --noproxy '*' "http://127.0.0.1:$port/metrics")
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$dir"
  line="ecallmgr_fs_conferences_shared{conference_name=\"$queue\", node_name=\"${BROKER_NODE:-}\"} 1"
  printf '%s\n' "$body" | grep -qxF "$line" || {
    echo "  no line: $line" >&2
    echo "  in: $body" >&2
    return 1
  }
}

# systemd-analyze verify: fails on an error, and also on a line about the
# unit itself (an unknown key or a value it cannot parse is only a warning
# with status 0). Lines about other units are shown, not counted.
_pkg_verify_unit() {
  local unit=$1 out status=0
  out=$(systemd-analyze verify "$unit" 2>&1) || status=$?
  [ -z "$out" ] || printf '%s\n' "$out" | sed 's/^/  systemd-analyze: /'
  [ "$status" -eq 0 ] && ! printf '%s\n' "$out" | grep -qF "$PKG_UNIT"
}

# lintian: no error, no warning, and no hardening tag (those are only
# informational); the other informational notes are shown.
_pkg_lintian() {
  local out status=0
  out=$(lintian --fail-on error,warning --display-info "$1" 2>&1) || status=$?
  [ -z "$out" ] || printf '%s\n' "$out" | sed 's/^/  lintian: /'
  if printf '%s\n' "$out" | grep -q ' hardening-'; then status=1; fi
  return $status
}

# The binary as Debian's hardened builds make it: a position-independent
# executable, full RELRO (read-only after relocation, bound at once), a
# stack protector, fortified C library calls.
_pkg_hardened() {
  local binary=$1 dynamic symbols missing=""
  dynamic=$(readelf -d "$binary")
  symbols=$(readelf --dyn-syms -W "$binary")
  readelf -lW "$binary" | grep -q GNU_RELRO || missing+=" RELRO"
  printf '%s\n' "$dynamic" | grep -q 'FLAGS.*BIND_NOW' || missing+=" BIND_NOW"
  printf '%s\n' "$dynamic" | grep -q 'FLAGS_1.*PIE' || missing+=" PIE"
  printf '%s\n' "$symbols" | grep -q ' __stack_chk_fail' || missing+=" stack-protector"
  printf '%s\n' "$symbols" | grep -q ' __[a-z_]*_chk' || missing+=" fortify"
  [ -z "$missing" ] || {
    echo "  $binary lacks:$missing" >&2
    return 1
  }
}

# The manual page: found by man, formatted without a warning.
_pkg_man_page() {
  local out
  [ "$(man -w "$PKG_NAME" 2>/dev/null)" = "$PKG_MAN_PAGE" ] || {
    echo "  man -w $PKG_NAME: $(man -w "$PKG_NAME" 2>&1)" >&2
    return 1
  }
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$PKG_MAN_PAGE" 2>&1 >/dev/null)
  [ -z "$out" ] || {
    printf '%s\n' "$out" | sed 's/^/  man: /' >&2
    return 1
  }
}

# systemd-analyze security of the unit file, without a running systemd.
_pkg_exposure() {
  local out score
  out=$(systemd-analyze security --offline=true --no-pager "$1" 2>&1) || true
  score=$(printf '%s\n' "$out" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  echo "  exposure: ${score:-none}"
  [ -n "$score" ] && awk -v s="$score" -v max="$PKG_MAX_EXPOSURE" 'BEGIN { exit !(s <= max) }' || {
    printf '%s\n' "$out" | grep -v '✓' | sed 's/^/  /' >&2
    return 1
  }
}

package_check() {
  local build=$1 root version arch deb listing files unit marker
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  build=$(cd "$build" && pwd)
  _pkg_failed=0

  if ! _pkg_state_is not-installed; then
    _pkg_fail "$PKG_NAME is already on this machine ($(_pkg_state)); this check installs and" \
      "purges it: purge it first (apt-get purge $PKG_NAME)"
    return 1
  fi
  local needed=("${TAVRIN_PACKAGING_PACKAGES[@]}")
  command -v systemd-analyze >/dev/null 2>&1 || needed+=(systemd)
  ensure_packages "${needed[@]}" || {
    _pkg_fail "installing ${needed[*]}"
    return 1
  }

  version=$(sed -n 's/^project([a-z_]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  arch=$(dpkg --print-architecture)
  deb="$build/${PKG_NAME}_${version}_${arch}.deb"
  rm -f "$build/${PKG_NAME}_"*.deb
  if ! cmake --build "$build" --target package >"$build/package.log" 2>&1; then
    cat "$build/package.log" >&2
    _pkg_fail "building the package"
    return 1
  fi
  if [ ! -f "$deb" ]; then
    _pkg_fail "the package is not $deb: $(ls "$build"/*.deb 2>/dev/null)"
    return 1
  fi
  _pkg_ok "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

  _pkg_check "Package $PKG_NAME" _pkg_field_is "$deb" Package "$PKG_NAME"
  _pkg_check "Version $version" _pkg_field_is "$deb" Version "$version"
  _pkg_check "Architecture $arch" _pkg_field_is "$deb" Architecture "$arch"
  _pkg_check "Section net, Priority optional" \
    test "$(dpkg-deb -f "$deb" Section Priority | tr '\n' ' ')" = "Section: net Priority: optional "
  _pkg_check "Depends names libcurl, Boost.JSON, zlib, the C++ runtime ($(dpkg-deb -f "$deb" Depends))" \
    _pkg_depends_on "$(dpkg-deb -f "$deb" Depends)" libcurl4 libboost-json1.81.0 zlib1g libstdc++6
  _pkg_check "Depends names libcurl4 once, >= $PKG_LIBCURL_FLOOR" \
    _pkg_one_libcurl "$(dpkg-deb -f "$deb" Depends)"
  _pkg_check "conffiles lists $PKG_SETTINGS" \
    test "$(dpkg-deb -I "$deb" conffiles 2>/dev/null)" = "$PKG_SETTINGS"

  listing=$(_pkg_listing "$deb")
  files=$(printf '%s\n' "$listing" | awk '$1 !~ /^d/' | LC_ALL=C sort)
  _pkg_check "its files, modes and owners" \
    _pkg_same_text "$files" "$(printf '%s\n' "$PKG_EXPECTED_FILES" | LC_ALL=C sort)"
  _pkg_check "its folders are 0755 root/root" _pkg_dirs_standard "$listing"
  files=$(printf '%s\n' "$files" | awk '{ print $3 }')
  unit=$(printf '%s\n' "$files" | grep "/$PKG_UNIT\$" || true)

  _pkg_check "lintian finds no error, no warning, no hardening tag" _pkg_lintian "$deb"

  # Installed, run, verified, then removed: the settings file stays, with the
  # administrator's edit, until the purge.
  echo "package: apt-get install $deb"
  if _pkg_apt install -y -q "$deb" >"$build/package-install.log" 2>&1; then
    _pkg_ok "apt-get install"
    _pkg_check "dpkg has it installed" _pkg_state_is installed
    _pkg_check "the binary is 0755 root:root" _pkg_installed_mode /usr/bin/$PKG_NAME "755 root:root"
    _pkg_check "$PKG_SETTINGS is 0600 root:root" _pkg_installed_mode "$PKG_SETTINGS" "600 root:root"
    _pkg_check "dpkg knows $PKG_SETTINGS as a conffile" _pkg_conffile_registered
    _pkg_check "the binary is hardened (PIE, RELRO, BIND_NOW, stack protector, fortify)" \
      _pkg_hardened /usr/bin/$PKG_NAME
    _pkg_check "man $PKG_NAME: found, no formatting warning" _pkg_man_page
    if command -v deb-systemd-helper >/dev/null 2>&1; then
      _pkg_check "the unit is enabled for the next boot" \
        test -L "/etc/systemd/system/multi-user.target.wants/$PKG_UNIT"
    fi
    _pkg_check "the installed exporter answers its queue's line from the test broker" \
      _pkg_scrape_installed
    _pkg_check "systemd-analyze verify $unit" _pkg_verify_unit "$unit"
    _pkg_check "systemd-analyze security --offline: $PKG_MAX_EXPOSURE or lower" _pkg_exposure "$unit"

    marker="# edited by the package check $$"
    printf '%s\n' "$marker" | _pkg_sudo tee -a "$PKG_SETTINGS" >/dev/null
    if _pkg_apt remove -y -q "$PKG_NAME" >>"$build/package-install.log" 2>&1; then
      _pkg_ok "apt-get remove"
      _pkg_check "after remove dpkg keeps only its settings (config-files)" _pkg_state_is config-files
      _pkg_check "after remove $PKG_SETTINGS is kept with its edit, 0600" _pkg_settings_hold "$marker"
      _pkg_check "after remove the binary is gone" test ! -e /usr/bin/$PKG_NAME
      _pkg_check "after remove the unit is gone" test ! -e "$unit"
    else
      cat "$build/package-install.log" >&2
      _pkg_fail "apt-get remove"
    fi
    if _pkg_apt purge -y -q "$PKG_NAME" >>"$build/package-install.log" 2>&1; then
      _pkg_ok "apt-get purge"
      _pkg_check "after purge dpkg has forgotten it" _pkg_state_is not-installed
      _pkg_check "after purge nothing of it is left" _pkg_nothing_left "$files"
    else
      cat "$build/package-install.log" >&2
      _pkg_fail "apt-get purge"
    fi
  else
    cat "$build/package-install.log" >&2
    _pkg_fail "apt-get install"
  fi

  # A purge straight from the installed state (prerm, then postrm remove and
  # purge) leaves nothing either.
  if _pkg_state_is not-installed && _pkg_apt install -y -q "$deb" >"$build/package-install.log" 2>&1 &&
    _pkg_apt purge -y -q "$PKG_NAME" >>"$build/package-install.log" 2>&1; then
    _pkg_ok "apt-get install, then apt-get purge"
    _pkg_check "after install and purge nothing of it is left" _pkg_nothing_left "$files"
  else
    cat "$build/package-install.log" >&2
    _pkg_fail "apt-get install, then apt-get purge"
  fi

  if ! _pkg_state_is not-installed; then
    _pkg_apt purge -y -q "$PKG_NAME" >/dev/null 2>&1 || _pkg_fail "the final purge"
  fi
  if [ "$_pkg_failed" -ne 0 ]; then
    echo "package: $_pkg_failed check(s) FAILED" >&2
    return 1
  fi
  echo "package: every check passed"
}

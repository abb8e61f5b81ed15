# Installs the Debian packages that are missing, with sudo when not root.
# Source this file, then: ensure_packages PACKAGE...

ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  # Services that packages would start on their own are not wanted here.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# What building and testing need.
TAVRIN_BUILD_PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev curl openssl clang-format clang-tidy)
# The real peers of the end-to-end tests and the demo.
TAVRIN_PEER_PACKAGES=(rabbitmq-server amqp-tools rsyslog prometheus)
# Building the Debian package (dpkg-shlibdeps, file) and checking it.
TAVRIN_PACKAGING_PACKAGES=(dpkg-dev file lintian)
# The system test (scripts/system_test): a container booted with systemd
# (systemd-nspawn; installing it upgrades the machine's own systemd
# packages to the same version), its root from debootstrap, and the
# certificates of its https broker.
TAVRIN_SYSTEM_TEST_PACKAGES=(systemd-container debootstrap openssl)

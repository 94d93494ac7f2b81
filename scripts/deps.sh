# deps.sh - the Debian packages kestd's scripts need, and how they are installed.
# Sourced by scripts/test, scripts/demo and scripts/bench.

BUILD_PACKAGES=(g++ cmake make libgtest-dev libssl-dev zlib1g-dev)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" python3 python3-pytest socat openssl tinyproxy dante-server man-db lintian
               clang libclang-rt-14-dev)
# scripts/bench: the references it times kestd against (socat, tar, Info-ZIP zip and unzip).
BENCH_PACKAGES=("${BUILD_PACKAGES[@]}" python3 socat openssl tar zip unzip)

# ensure_packages PKG... - install the missing ones as root; otherwise print the line.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "missing packages; run as root:" >&2
    echo "  apt-get install ${missing[*]}" >&2
    exit 1
  fi
}

# Names the tests may look up in the private hosts file of `offline' (besides the
# system's own hosts): one with only an IPv6 address, one with both families.
TEST_HOSTS='::1 v6only.kestd.example
::1 dual.kestd.example
127.0.0.1 dual.kestd.example'

# offline - run a command with name lookups that never leave this machine: in a private
# mount namespace whose resolver is 127.0.0.1 (nothing answers there, so a name that is
# not in the hosts file fails at once) and whose hosts file is the system's plus
# TEST_HOSTS. Without the privileges for that, the command runs as it is.
offline() {
  if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && unshare -m true 2>/dev/null; then
    local resolv hosts
    resolv=$(mktemp /tmp/kestd-resolv.XXXXXX)
    hosts=$(mktemp /tmp/kestd-hosts.XXXXXX)
    printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$resolv"
    { cat /etc/hosts; printf '%s\n' "$TEST_HOSTS"; } >"$hosts"
    chmod 644 "$resolv" "$hosts"
    unshare -m sh -c 'mount --bind "$0" /etc/resolv.conf && mount --bind "$1" /etc/hosts &&
                      shift && exec "$@"' "$resolv" "$hosts" "$@"
    local rc=$?
    rm -f "$resolv" "$hosts"
    return $rc
  fi
  echo "note: not root; name lookups in the tests use the system resolver" >&2
  "$@"
}

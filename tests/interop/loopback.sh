# Sourced first by the interoperability tests that run servers (curl.sh, gnupg.sh, ssh.sh,
# openvpn.sh, p11kit_server.sh), before lib.sh.
#
# kc_interop_packages PACKAGE...
#   Makes sure the Debian packages are installed: as root on Debian they are installed (one test
#   at a time, as CTest runs several at once); otherwise, or if apt-get cannot, the test is
#   skipped with the reason (exit 77).
# kc_loopback_namespace "$@"
#   Re-runs the calling script in a network namespace of its own with only the loopback interface
#   up, and a mount namespace in which /run/user is a private empty folder (so that no agent's
#   socket lands in the system's), then returns in the re-run script.
kc_interop_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} = 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "== installing: ${missing[*]}"
    # The package lists are fresh when tools/test.sh has installed anything; update only if the
    # install cannot find a package.
    local install=(env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 "${missing[@]}")
    if flock -w 300 /tmp/kcwrap-interop-apt.lock "${install[@]}" >/dev/null 2>&1 ||
       { flock -w 300 /tmp/kcwrap-interop-apt.lock apt-get update -qq >/dev/null 2>&1 &&
         flock -w 300 /tmp/kcwrap-interop-apt.lock "${install[@]}" >/dev/null 2>&1; }; then
      return 0
    fi
    echo "SKIPPED: apt-get could not install ${missing[*]}"
  else
    echo "SKIPPED: missing packages (install them, or run this as root on Debian): ${missing[*]}"
  fi
  exit 77
}

kc_loopback_namespace() {
  [ -n "${KC_LOOPBACK_NAMESPACE:-}" ] && { _kc_loopback_setup; return 0; }
  command -v unshare >/dev/null && command -v ip >/dev/null ||
    { echo "SKIPPED: unshare and ip (util-linux, iproute2) are needed for a loopback-only namespace"; exit 77; }
  local namespace=(unshare --net --mount --propagation private)
  [ "$(id -u)" = 0 ] || namespace=(unshare --user --map-root-user --net --mount --propagation private)
  exec env KC_LOOPBACK_NAMESPACE=1 "${namespace[@]}" -- bash "$0" "$@"
}

_kc_loopback_setup() {
  ip link set lo up
  # Nothing but loopback: the test fails rather than talk to another address.
  [ "$(ip -o link show | grep -cv ': lo:')" = 0 ] || { echo "FAILED: the namespace has more than loopback" >&2; exit 1; }
  if [ -d /run/user ]; then
    mount -t tmpfs -o mode=755 kcwrap-run-user /run/user
  fi
}

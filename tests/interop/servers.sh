# Sourced first by the tests whose client logs in to a server of its own (ssh.sh, openvpn.sh),
# before lib.sh.
#
# kc_server_test_packages PACKAGE... -- COMMAND...
#   Installs the missing Debian packages when run as root (tools/lib/packages.sh); where they
#   cannot be had, the test is skipped with the reason (exit 77).
# kc_server_namespace "$@"
#   Re-runs the calling script in a network namespace of its own with only the loopback interface
#   up and a private mount namespace, then returns in the re-run script.
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/lib/packages.sh"

kc_server_test_packages() {
  # kc_require_packages exits when it cannot install: in a subshell, that is a skip here.
  # apt-get takes one install at a time, and CTest runs several tests at once.
  ( exec 9>/tmp/kcwrap-interop-apt.lock; flock -w 600 9 || true; kc_require_packages "$@" ) ||
    { echo "SKIPPED: the packages this test needs cannot be had: $*"; exit 77; }
}

kc_server_namespace() {
  if [ -n "${KC_SERVER_NAMESPACE:-}" ]; then
    ip link set lo up
    [ "$(ip -o link show | grep -cv ': lo:')" = 0 ] || { echo "FAILED: the namespace has more than loopback" >&2; exit 1; }
    return 0
  fi
  command -v unshare >/dev/null && command -v ip >/dev/null ||
    { echo "SKIPPED: unshare and ip (util-linux, iproute2) are needed for a loopback-only namespace"; exit 77; }
  # Root makes the namespaces itself; anyone else as the root of a user namespace of their own.
  local namespace=(unshare --net --mount --propagation private)
  [ "$(id -u)" = 0 ] || namespace=(unshare --user --map-root-user --net --mount --propagation private)
  exec env KC_SERVER_NAMESPACE=1 "${namespace[@]}" -- bash "$0" "$@"
}

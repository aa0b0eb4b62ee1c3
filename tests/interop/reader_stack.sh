#!/usr/bin/env bash
# A real smart-card reader stack through the wrapper and directly (reader_stack.py): pcscd,
# vsmartcard's virtual readers, the project's virtual PIV card and OpenSC's PKCS #11 module.
# vpcd's readers listen on every address of the machine, so the test runs in a network namespace
# of its own that has only the loopback interface. Exits 77 (skipped) with the reason where what
# it needs cannot be had.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
wrapper=${KCWRAP_LIBRARY:?KCWRAP_LIBRARY names the libkcwrap.so under test}
skip() { echo "SKIPPED: $*"; exit 77; }

if [ -z "${KC_READER_NAMESPACE:-}" ]; then
  # pcscd needs a mount namespace of its own, which only root can make here.
  [ "$(id -u)" = 0 ] || skip "needs root: pcscd runs in mount and network namespaces of its own"
  source "$here/../../tools/lib/packages.sh"
  ( kc_require_packages pcscd vsmartcard-vpcd python3-virtualsmartcard python3-pycryptodome \
                        opensc openssl iproute2 -- pcscd opensc-tool openssl ip ) ||
    skip "the reader stack's packages could not be installed"
  exec env KC_READER_NAMESPACE=1 unshare --net -- bash "$0" "$@"
fi

opensc=$(find /usr/lib -name opensc-pkcs11.so -path '*/pkcs11/*' 2>/dev/null | head -n 1 || true)
[ -n "$opensc" ] || opensc=$(find /usr/lib -name opensc-pkcs11.so 2>/dev/null | head -n 1 || true)
[ -n "$opensc" ] || skip "OpenSC's module opensc-pkcs11.so was not found"
[ -f /usr/lib/pcsc/drivers/serial/libifdvpcd.so ] || skip "vpcd's driver was not found"

ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/kcwrap-reader.XXXXXX")
cleanup() {
  # Whatever a scene left running (pcscd, a card, a host) is in this network namespace alone.
  local mine pid
  mine=$(readlink /proc/$$/ns/net)
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$pid" != $$ ] || continue
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$mine" ] || continue
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
/usr/bin/python3 "$here/reader_stack.py" "$work" "$wrapper" "$opensc" "$@"

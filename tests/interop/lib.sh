# Set-up shared by the interoperability tests (sourced by each client's script).
#
# Gives a temporary folder $work (removed at exit, with every process started through
# `background`), HOME inside it, a SoftHSM2 token made afresh there, and the library path leading
# the wrapper's bare-name load of libvbpcore1.so to SoftHSM2's module. $wrapper is the wrapper
# under test (KCWRAP_LIBRARY), $softhsm SoftHSM2's own module, $pin and $so_pin the token's PINs.
set -euo pipefail

wrapper=${KCWRAP_LIBRARY:?KCWRAP_LIBRARY names the libkcwrap.so under test}

work=$(mktemp -d "${TMPDIR:-/tmp}/kcwrap-interop.XXXXXX")
background_pids=()
cleanup() {
  local pid
  for pid in "${background_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home"
export HOME="$work/home"
pin=1234
so_pin=12345678
label=interop
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/lib/softhsm.sh"
kc_softhsm_token "$work" "$label" "$pin" "$so_pin"
export LD_LIBRARY_PATH="$work/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo; echo "== $*"; }
# expect FILE REGEX WHAT: FILE has a line matching REGEX (extended), or the test fails with WHAT.
expect() { grep -Eq -- "$2" "$1" || { echo "--- $1:"; cat "$1"; fail "$3"; }; }
expect_not() { ! grep -Eq -- "$2" "$1" || { echo "--- $1:"; grep -E -- "$2" "$1"; fail "$3"; }; }
# run OUT COMMAND...: runs COMMAND with its output in OUT and on the terminal; fails on an error.
run() {
  local out=$1; shift
  local status=0
  "$@" >"$out" 2>&1 || status=$?
  [ "$status" = 0 ] || { cat "$out"; fail "exit status $status from: $*"; }
  cat "$out"
}
# background COMMAND...: starts COMMAND, stopped at exit at the latest; its pid in $!.
background() {
  "$@" &
  background_pids+=($!)
}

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

# run_scenes: runs scene_NAME for each entry "NAME|WANT" or "NAME|WANT_KCWRAP|WANT_DIRECT" of the
# array `scenes`, once through the wrapper and once directly ($mode is kcwrap, then direct; a
# script's scene_mode function, if it has one, is called with it first). Each run is a job of its
# own, so that set -e holds in it, and stops at its end what it started (a server after a
# failure); its last line is its outcome, passed through the script's scene_outcome function if it
# has one. Fills outcome[NAME.MODE] and counts in $failures the outcomes that differ from the want.
declare -A outcome
failures=0
run_scenes() {
  local entry name want_kcwrap want_direct want out status got
  for entry in "${scenes[@]}"; do
    IFS='|' read -r name want_kcwrap want_direct <<<"$entry"
    for mode in kcwrap direct; do
      ! declare -F scene_mode >/dev/null || scene_mode "$mode"
      out="$work/$mode/$name"
      mkdir -p "$out"
      (trap 'kill $(jobs -p) 2>/dev/null || true' EXIT; "scene_$name") >"$out.log" 2>&1 &
      status=0
      wait $! || status=$?
      got="FAILED"
      [ "$status" != 0 ] || got=$(tail -n 1 "$out.log")
      ! declare -F scene_outcome >/dev/null || got=$(scene_outcome "$got")
      outcome[$name.$mode]=$got
      want=$want_kcwrap
      [ "$mode" = direct ] && [ -n "$want_direct" ] && want=$want_direct
      if [ "$got" != "$want" ]; then
        failures=$((failures + 1))
        echo "--- $name, $mode: wanted '$want', got '$got':"
        cat "$out.log"
      fi
    done
  done
}

# scene_table TITLE WIDTH KCWRAP_HEADING DIRECT_HEADING: the outcomes side by side, WIDTH the
# width of the first two columns.
scene_table() {
  local entry name
  step "$1"
  printf "%-${2%,*}s | %-${2#*,}s | %s\n" scene "$3" "$4"
  for entry in "${scenes[@]}"; do
    name=${entry%%|*}
    printf "%-${2%,*}s | %-${2#*,}s | %s\n" "$name" "${outcome[$name.kcwrap]}" "${outcome[$name.direct]}"
  done
}

# scenes_passed: the test's verdict once every scene has run.
scenes_passed() {
  [ "$failures" = 0 ] || fail "$failures scene outcomes differ from the table"
  echo
  echo "passed"
}

# key_and_certificate_on_token LABEL SUBJECT [REQ_ARGUMENT...]: a new RSA key and a certificate of
# it for SUBJECT (openssl req's extra arguments after it) on the token, both with CKA_ID 01 and
# the label LABEL, through SoftHSM2; the files stay in $work: client.key, client.pem, client.der
# and client-pub.pem (its public key).
key_and_certificate_on_token() {
  local label=$1 subject=$2 object; shift 2
  {
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/client.key" -out "$work/client.pem" -days 2 \
      -subj "$subject" "$@"
    openssl rsa -in "$work/client.key" -traditional -outform DER -out "$work/client.rsa.der"
    openssl x509 -in "$work/client.pem" -outform DER -out "$work/client.der"
    openssl x509 -in "$work/client.pem" -noout -pubkey -out "$work/client-pub.pem"
  } >"$work/pki.txt" 2>&1 || { cat "$work/pki.txt"; fail "the certificate could not be made"; }
  for object in privkey:client.rsa.der cert:client.der; do
    pkcs11-tool --module "$softhsm" --login --pin "$pin" --write-object "$work/${object#*:}" --type "${object%%:*}" \
      --id 01 --label "$label" >>"$work/token.txt" 2>&1 || { cat "$work/token.txt"; fail "pkcs11-tool could not write $object"; }
  done
}

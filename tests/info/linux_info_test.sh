#!/usr/bin/env bash
# kcwrap-info on Linux, in scenes of its own: a folder on LD_LIBRARY_PATH that holds the case's
# copy of the token module (and dialog module), started from a current folder of its own.
# Usage: linux_info_test.sh PROGRAM WRAPPER MODULES_DIR CASE
#   CASE: softhsm | test-token | nothing | broken | no-export | dialog | current-folder | options
# Each case checks the exit code, the text, and the JSON's account of the same run.
set -euo pipefail
program=$1 wrapper=$2 modules=$3 case=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../package/package_lib.sh"
scene=$work/scene
current=$work/current
mkdir -p "$scene" "$current"

# The test modules keep their state in a control library that a test process links. kcwrap-info
# does not: the control library comes and goes with the module, which the survey loads and
# unloads, and its state goes with it. Under the leak checker that is a leak of the test
# library's, not of the program: not looked for in the cases with the test modules.
fake_modules=
case $case in test-token|no-export|dialog|current-folder) fake_modules=1 ;; esac
asan_options=${ASAN_OPTIONS:-}
[ -z "$fake_modules" ] || asan_options="${asan_options:+$asan_options:}detect_leaks=0"

# info OUT [ARG...]: runs kcwrap-info in the scene; its exit code goes to $status. The time limit
# turns the wrapper's minute-long wait for a slot, were the program to meet it, into a failure.
info() {
  local out=$1; shift
  status=0
  (cd "$current" && LD_LIBRARY_PATH="$scene" ASAN_OPTIONS="$asan_options" timeout 30 "$program" --wrapper "$wrapper" "$@") \
    >"$out" 2>"$out.err" || status=$?
  [ "$status" != 124 ] || fail "kcwrap-info did not finish within 30 s"
}
# expect_status CODE WHAT
expect_status() { [ "$status" = "$1" ] || { cat "$work/text.txt" "$work/text.txt.err"; fail "exit code $status, not $1: $2"; }; }
# json EXPRESSION: evaluates a Python expression over the parsed report r; fails unless true.
json() {
  /usr/bin/python3 - "$work/report.json" "$1" <<'PY' || { cat "$work/report.json"; fail "the JSON report: $1"; }
import json, sys
r = json.load(open(sys.argv[1]))
sys.exit(0 if eval(sys.argv[2]) else 1)
PY
}
# run_both CODE WHAT [ARG...]: the text run and the JSON run, both with the exit code CODE.
run_both() {
  local code=$1 what=$2; shift 2
  info "$work/text.txt" "$@"
  cat "$work/text.txt"
  expect_status "$code" "$what"
  info "$work/report.json" --json "$@"
  expect_status "$code" "$what (--json)"
  json "r['exit_code'] == $code"
  json "r['wrapper']['loaded'] and r['wrapper']['path'] == '$wrapper'"
}

case $case in
  softhsm)
    source "$root/tools/lib/softhsm.sh"
    kc_softhsm_token "$work/softhsm" "help desk" 1234 12345678 >/dev/null
    ln -s "$softhsm" "$scene/libvbpcore1.so"
    run_both 0 "SoftHSM2 loads and reports a slot"
    expect "$work/text.txt" "^  Loaded: yes, $scene/libvbpcore1\.so$" "the copy on the library path is not named as loaded"
    expect "$work/text.txt" 'manufacturer "SoftHSM"' "the token module's own C_GetInfo is missing"
    expect "$work/text.txt" 'Token: label "help desk"' "the token's label is missing"
    expect "$work/text.txt" "PIN length: hosts are told 0\.\.8; the token's own 4\.\.255" "the PIN lengths"
    expect "$work/text.txt" "^Dialog module present: no$" "a dialog module is reported"
    json "r['token_module']['chosen']['path'] == '$scene/libvbpcore1.so' and r['token_module']['loaded']"
    json "r['token_module_info']['manufacturer'] == 'SoftHSM' and r['library_path'] == '$scene'"
    expect "$work/text.txt" "^Library path \(LD_LIBRARY_PATH\): $scene$" "the library path is not shown"
    json "any(s['token_present'] and s['token']['label'] == 'help desk' and s['token']['pin_length_told_to_hosts'] == {'min': 0, 'max': 8} and s['token']['pin_length_of_the_token']['min'] == 4 and s['token']['mechanisms'] > 0 and not s['token']['pin_pad'] for s in r['slots'])"
    ;;
  test-token)
    # The test token module answers C_GetSlotList with no slot: said at once, not after a minute.
    cp "$modules/libvbpcore1.so" "$scene/"
    run_both 5 "a token module without a slot"
    expect "$work/text.txt" "^Slots: no slot$" "no slot is not said"
    expect "$work/text.txt" "^  Loaded: yes, $scene/libvbpcore1\.so$" "the test token module is not named as loaded"
    json "r['slots'] == [] and r['token_module']['chosen']['path'] == '$scene/libvbpcore1.so'"
    json "r['token_module']['chosen']['size'] == $(stat -c %s "$scene/libvbpcore1.so")"
    ;;
  nothing)
    run_both 3 "no token module anywhere"
    expect "$work/text.txt" "^  Loaded: no, no copy found$" "the missing module is not named"
    expect "$work/text.txt" "^  The loader said: .*libvbpcore1\.so" "the loader's error is not shown"
    json "r['token_module']['chosen'] is None and not r['token_module']['loaded'] and 'libvbpcore1.so' in r['token_module']['loader_error']"
    ;;
  broken)
    echo "not a library" >"$scene/libvbpcore1.so"
    run_both 4 "a copy that is no library"
    json "not r['token_module']['loaded'] and r['token_module'].get('load_error')"
    ;;
  no-export)
    cp "$modules/libvbpcore1_noexport.so" "$scene/libvbpcore1.so"
    run_both 4 "a copy without C_GetFunctionList"
    expect "$work/text.txt" "does not export C_GetFunctionList" "the missing export is not named"
    ;;
  dialog)
    cp "$modules/libvbpcore1.so" "$modules/libvbpdlg01.so" "$scene/"
    run_both 5 "the test modules, dialog module included"
    expect "$work/text.txt" "^Dialog module present: yes$" "the dialog module is not reported"
    json "r['dialog_module_present'] and r['dialog_module']['chosen']['path'] == '$scene/libvbpdlg01.so'"
    ;;
  current-folder)
    # Only in the current folder, which is on no library path: named, and never loaded.
    cp "$modules/libvbpcore1.so" "$current/"
    run_both 3 "a copy in the current folder only"
    expect "$work/text.txt" "In the current folder: $current/libvbpcore1\.so .*not loaded from there" "the current folder's copy"
    expect "$work/text.txt" "^Current folder: $current (not searched" "the current folder is said to be searched"
    json "r['token_module']['current_folder_copy']['path'] == '$current/libvbpcore1.so' and r['token_module']['chosen'] is None"
    ;;
  options)
    info "$work/text.txt" --host /opt/App/KVClient.exe
    expect "$work/text.txt" "^Host: /opt/App/KVClient\.exe: a known host$" "a known host is not recognised"
    info "$work/text.txt" --host /opt/App/other.exe
    expect "$work/text.txt" "^Host: /opt/App/other\.exe: not a known host$" "an unknown host"
    info "$work/text.txt"
    expect "$work/text.txt" "^Host: not checked" "the unchecked host is not said"
    info "$work/report.json" --json --host /x/kelvoradm.exe.d/run
    json "r['host']['checked'] and r['host']['path'] == '/x/kelvoradm.exe.d/run' and r['host']['known']"
    info "$work/text.txt" --no-such-option
    expect_status 2 "a bad option"
    status=0
    (cd "$current" && "$program" --wrapper "$work/none/libkcwrap.so" --json) >"$work/report.json" 2>&1 || status=$?
    expect_status 1 "a wrapper that is not there"
    json "not r['wrapper']['loaded'] and r['wrapper']['error']"
    ;;
  *) fail "unknown case $case" ;;
esac
echo "passed"

#!/usr/bin/env bash
# kcwrap-info on Linux, in scenes of its own: a folder on LD_LIBRARY_PATH that holds the case's
# copy of the token module (and dialog module), started from a current folder of its own.
# Usage: linux_info_test.sh PROGRAM WRAPPER MODULES_DIR CASE
#   CASE: softhsm | test-token | nothing | broken | no-export | dialog | current-folder | options |
#         missing-dependency | other-architecture | only-other-architecture | relative-library-path |
#         initialize-fails | not-the-wrapper | token-info-fails | token-flags | token-states | hang |
#         host-rule | version | one-load | misbehaves | new-table | loader-ends | unreadable |
#         slot-calls-fail | escapes | pin-states | dialog-cannot-ask | hang-in-table | json-facts |
#         arguments | many-slots | softhsm-states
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
case $case in test-token|no-export|dialog|current-folder|other-architecture|relative-library-path) fake_modules=1 ;; esac
scenes=$modules/scenes
# elf_header FILE CLASS MACHINE: the ELF header of a shared library (class 1: 32-bit, 2: 64-bit;
# machine 3: i386, 183: aarch64), as a copy built for another system begins, and zeros after it.
elf_header() {
  /usr/bin/python3 - "$@" <<'PY'
import struct, sys
path, elf_class, machine = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ident = b"\x7fELF" + bytes([elf_class, 1, 1]) + bytes(9)
size = 52 if elf_class == 1 else 64
header = ident + struct.pack("<HHI", 3, machine, 1)
open(path, "wb").write(header + bytes(size - len(header)) + bytes(4096))
PY
}
# scene_module NAME: the scene's token module NAME as the copy on the library path.
scene_module() { cp "$scenes/libkcscene_$1.so" "$scene/libvbpcore1.so"; }
asan_options=${ASAN_OPTIONS:-}
[ -z "$fake_modules" ] || asan_options="${asan_options:+$asan_options:}detect_leaks=0"

# info OUT [ARG...]: runs kcwrap-info in the scene; its exit code goes to $status. The time limit
# turns the wrapper's minute-long wait for a slot, were the program to meet it, into a failure.
info() {
  local out=$1; shift
  status=0
  (cd "$current" && LD_LIBRARY_PATH="${libpath-$scene}" ASAN_OPTIONS="$asan_options" timeout 30 ${as_user-} "$program" --wrapper "$wrapper" "$@") \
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
    expect "$work/text.txt" "^Current folder: $current \(not searched" "the current folder is said to be searched"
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
  missing-dependency)
    # The copy is found; a library it needs is not. The copy is named, and what it needs.
    scene_module needs_library
    run_both 4 "a copy whose own dependency is missing"
    expect "$work/text.txt" "^  Loaded: no, $scene/libvbpcore1\.so: it needs libkcscenedep\.so, which the loader cannot find" "the copy and its missing library"
    expect_not "$work/text.txt" "The loader found: libkcscenedep" "the dependency named as the copy found"
    json "r['token_module']['chosen']['path'] == '$scene/libvbpcore1.so' and 'libkcscenedep.so' in r['token_module']['load_error']"
    ;;
  other-architecture)
    # A 32-bit and an aarch64 copy first on the path: the loader passes both over and takes the
    # test token module after them; each is shown with why.
    mkdir -p "$work/i386" "$work/arm"
    elf_header "$work/i386/libvbpcore1.so" 1 3
    elf_header "$work/arm/libvbpcore1.so" 2 183
    cp "$modules/libvbpcore1.so" "$scene/"
    libpath="$work/i386:$work/arm:$scene" run_both 5 "other architectures before a good copy"
    expect "$work/text.txt" "^  1\. LD_LIBRARY_PATH entry 1 .*$work/i386/libvbpcore1\.so .*wrong ELF class: ELFCLASS32" "the 32-bit copy"
    expect "$work/text.txt" "^  2\. LD_LIBRARY_PATH entry 2 .*$work/arm/libvbpcore1\.so .*another machine" "the aarch64 copy"
    expect "$work/text.txt" "^  3\. LD_LIBRARY_PATH entry 3 .*$scene/libvbpcore1\.so .*<- the wrapper loads this copy" "the copy taken"
    json "[p['finding'] for p in r['token_module']['places']][:3] == ['unusable copy', 'unusable copy', 'copy'] and r['token_module']['places'][2]['chosen']"
    ;;
  only-other-architecture)
    mkdir -p "$work/i386"
    elf_header "$work/i386/libvbpcore1.so" 1 3
    elf_header "$scene/libvbpcore1.so" 2 183
    libpath="$work/i386:$scene" run_both 4 "copies for other architectures only"
    expect "$work/text.txt" "^  Loaded: no, the loader can use none of these copies" "no usable copy is not said"
    json "r['token_module']['copies_found'] and r['token_module']['chosen'] is None"
    ;;
  relative-library-path)
    # LD_LIBRARY_PATH=. : the loader searches the current folder, and the copy is named in full.
    cp "$modules/libvbpcore1.so" "$current/"
    libpath=. run_both 5 "a copy found through LD_LIBRARY_PATH=."
    expect "$work/text.txt" "^Current folder: $current \(searched by the loader: LD_LIBRARY_PATH entry 1 \"\.\"\)" "the current folder is not said to be searched"
    expect "$work/text.txt" "^  Loaded: yes, $current/libvbpcore1\.so$" "the loaded copy is not named by its full path"
    expect_not "$work/text.txt" "never" "a folder the loader searches said never to be"
    json "r['current_folder_searched'] and r['token_module']['chosen']['path'] == '$current/libvbpcore1.so'"
    ;;
  initialize-fails)
    scene_module initialize_fails
    run_both 4 "a failing C_Initialize"
    expect "$work/text.txt" "^The wrapper's C_Initialize: 0x00000030 \(CKR_DEVICE_ERROR\)" "the failing C_Initialize"
    expect_not "$work/text.txt" "own C_GetInfo" "a C_GetInfo that was never made"
    json "r['token_module_get_info'] is None and r['token_module_info'] is None"
    # The copy is fine: it loads but refuses to start, which its configuration decides.
    expect "$work/text.txt" "^Result: the token module loads, but refuses to start" "the refusal is taken for a broken copy"
    expect "$work/text.txt" "^What to do: .*configuration" "the next step does not name the configuration"
    expect_not "$work/text.txt" "^What to do: mend or remove" "the copy blamed"
    ;;
  not-the-wrapper)
    # A PKCS #11 library that is not this project's wrapper, and a file that does not exist.
    scene_module initialized
    status=0
    (cd "$current" && timeout 30 "$program" --wrapper "$scene/libvbpcore1.so") >"$work/text.txt" 2>&1 || status=$?
    cat "$work/text.txt"
    expect_status 1 "another PKCS #11 library as the wrapper"
    expect "$work/text.txt" "NOT this project's wrapper" "another library taken for the wrapper"
    expect_not "$work/text.txt" "project version" "the program's own version shown as the library's"
    (cd "$current" && timeout 30 "$program" --json --wrapper "$scene/libvbpcore1.so") >"$work/report.json" 2>&1 || true
    json "r['wrapper']['is_this_projects_wrapper'] is False and r['exit_code'] == 1"
    status=0
    (cd "$current" && "$program" --wrapper "$work/none/libkcwrap.so") >"$work/text.txt" 2>&1 || status=$?
    expect_status 1 "a wrapper that is not there"
    expect "$work/text.txt" "^Wrapper: $work/none/libkcwrap\.so, version unknown" "a version shown for a file that does not exist"
    ;;
  token-info-fails)
    scene_module token_info_fails
    run_both 7 "a token whose C_GetTokenInfo fails"
    expect "$work/text.txt" "C_GetTokenInfo: 0x00000030 \(CKR_DEVICE_ERROR\)" "the failing C_GetTokenInfo"
    expect_not "$work/text.txt" "hosts are told" "PIN lengths shown that nobody answered"
    json "all(s['token'][k] is None for s in r['slots'] for k in ('flags', 'pin_pad', 'label', 'pin_length_told_to_hosts'))"
    ;;
  token-flags)
    scene_module initialized
    run_both 0 "an initialised token"
    for flag in "token initialized" "user PIN initialized" "user PIN count low" "SO PIN locked" "write protected" "login required"; do
      expect "$work/text.txt" "^    Flags: .*$flag" "the flag '$flag' is not named"
    done
    expect "$work/text.txt" "PIN length: hosts are told 0\.\.8; the token's own 6\.\.12" "the PIN lengths the wrapper answered"
    [ "$(grep -c '^Slots:' "$work/text.txt")" = 1 ] || fail "the slot count is not said once"
    [ "$(grep -c '^  Slot 0:' "$work/text.txt")" = 1 ] || fail "the slot is not shown once"
    json "r['slots'][0]['token']['initialized'] and 'SO PIN locked' in r['slots'][0]['token']['flag_names']"
    ;;
  token-states)
    scene_module no_token
    run_both 6 "a slot without a token"
    scene_module uninitialized
    run_both 7 "a token that is not initialised"
    expect "$work/text.txt" "^    Flags: token NOT initialized" "the uninitialised token is not said"
    json "r['slots'][0]['token']['initialized'] is False"
    scene_module initialized
    run_both 0 "an initialised token"
    ;;
  hang)
    # The token module never returns from C_GetSlotList: what is known is printed, then the call
    # is named, with its own code, after the bound of --timeout.
    scene_module slot_list_hangs
    run_both 8 "a C_GetSlotList that does not answer" --timeout 1
    expect "$work/text.txt" "^Token module's own C_GetInfo:" "the parts known before the hang are missing"
    expect "$work/text.txt" "^No answer: C_GetSlotList did not answer within 1 s" "the call that hangs is not named"
    json "r['unanswered_call'] == 'C_GetSlotList'"
    info "$work/text.txt" --timeout 0
    expect_status 2 "a timeout of 0"
    ;;
  host-rule)
    # The wrapper reads 260 bytes of its host's path, with links resolved: the check is the same.
    long="/tmp/$(printf 'x%.0s' $(seq 1 250))/kvclient.exe"
    info "$work/report.json" --json --host "$long"
    json "r['host']['known'] is False"
    mkdir -p "$work/apps/real"
    cp /bin/true "$work/apps/real/other"
    ln -s "$work/apps/real/other" "$work/apps/KVClient.exe"
    info "$work/text.txt" --host "$work/apps/KVClient.exe"
    expect "$work/text.txt" "^Host: $work/apps/KVClient\.exe: not a known host \(the wrapper there reads its path as $work/apps/real/other\)" "a link taken by its own name"
    mkdir -p "$work/apps/kvclient.exe"
    cp /bin/true "$work/apps/kvclient.exe/run"
    ln -s "$work/apps/kvclient.exe/run" "$work/apps/plain"
    info "$work/text.txt" --host "$work/apps/plain"
    expect "$work/text.txt" "^Host: $work/apps/plain: a known host" "a link to a known host"
    ;;
  version)
    status=0
    "$program" --version >"$work/text.txt" 2>&1 || status=$?
    expect_status 0 "--version"
    expect "$work/text.txt" "^kcwrap-info [0-9]+\.[0-9]+\.[0-9]+$" "the version"
    run_both 3 "no token module"
    expect "$work/text.txt" "^What to do: make libvbpcore1\.so findable" "the next step"
    json "r['what_to_do'].startswith('make libvbpcore1.so findable')"
    ;;
  one-load)
    # Copies that leave a mark when they are loaded and run a thread of their own from then on,
    # as a module with a reader monitor does, and a copy cut short further down: only the copy
    # the loader takes is loaded, and only once, though the survey lists them all.
    mkdir -p "$work/first" "$work/second" "$work/cut"
    cp "$scenes/libkcscene_marks.so" "$work/first/libvbpcore1.so"
    cp "$scenes/libkcscene_marks.so" "$work/second/libvbpcore1.so"
    head -c 8192 "$scenes/libkcscene_marks.so" >"$work/cut/libvbpcore1.so"
    export KC_SCENE_MARKS=$work/marks.txt
    libpath="$work/first:$work/second:$work/cut" run_both 0 "copies that leave a mark when loaded"
    expect "$work/text.txt" "^  1\. LD_LIBRARY_PATH entry 1 .*$work/first/libvbpcore1\.so .*<- the wrapper loads this copy" "the copy taken"
    expect "$work/text.txt" "^  2\. LD_LIBRARY_PATH entry 2 .*$work/second/libvbpcore1\.so .*not used" "the second copy"
    expect "$work/text.txt" "^  3\. LD_LIBRARY_PATH entry 3 .*$work/cut/libvbpcore1\.so" "the copy cut short"
    # Two runs (text and JSON): one mark each, both of the first copy.
    [ "$(sort -u "$work/marks.txt")" = "$work/first/libvbpcore1.so" ] || { cat "$work/marks.txt"; fail "a copy other than the loader's was loaded"; }
    [ "$(wc -l <"$work/marks.txt")" = 2 ] || { cat "$work/marks.txt"; fail "the copy was not loaded once a run"; }
    ;;
  misbehaves)
    # A token module that crashes, aborts, ends the process or prints on standard output in a
    # call: the program prints what it knew, then names the call and how the probe ended.
    scene_module told
    # told WHAT CODE CALL HOW: KC_SCENE_DO=WHAT gives exit code CODE, naming CALL and HOW.
    told() {
      KC_SCENE_DO=$1 run_both "$2" "the module told to $1"
      expect "$work/text.txt" "^  1\. LD_LIBRARY_PATH entry 1 .*$scene/libvbpcore1\.so" "the survey known before the call is not shown"
      expect "$work/text.txt" "^Ended: $3 \($4" "the call and how the probe ended are not named"
      expect "$work/text.txt" "^Result: the process (crashed|was ended) in $3 .*\(exit code 9\)$" "the result names no call"
      json "r['ended_in_call']['call'] == '$3' and r['ended_in_call']['how'].startswith('$4')"
    }
    if grep -Eq '__(asan_report_load|tsan_read)' "$program"; then
      # A sanitizer catches a crash, reports it and ends the process itself.
      told crash-initialize 9 C_Initialize "exit code"
    else
      told crash-initialize 9 C_Initialize "signal 11"
      expect "$work/text.txt" "^Ended: C_Initialize \\(signal 11 \\(SIGSEGV\\)\\)$" "the signal is not named"
    fi
    told abort-slot-list 9 C_GetSlotList "signal 6"
    expect "$work/text.txt" "^Token module's own C_GetInfo: manufacturer \"scene maker\"" "the module's own information known before the call"
    told exit0-slot-list 9 C_GetSlotList "exit code 0"
    told exit3-initialize 9 C_Initialize "exit code 3"
    told crash-get-function-list 9 C_GetFunctionList ""
    # What the module prints reaches neither the text nor the JSON (the JSON run parses).
    KC_SCENE_DO=print run_both 0 "a module that prints on standard output"
    expect_not "$work/text.txt" "printed by the token module" "the module's output in the report"
    expect "$work/text.txt.err" "printed by the token module" "the module's output is not on standard error"
    ;;
  new-table)
    # A module that hands out a table of its own at each C_GetFunctionList call, as a proxy
    # module does: the table kcwrap-info asks is initialised too, and the token is shown.
    scene_module new_table
    run_both 0 "a module with a new table for each call"
    expect "$work/text.txt" 'Token: label "scene token"' "the token is not shown"
    expect "$work/text.txt" "a function table of its own at each C_GetFunctionList call" "the module's way is not said"
    json "r['token_module_new_table_each_call'] and r['slot_list'].startswith('0x00000000')"
    ;;
  loader-ends)
    # What ends the loader's search, ahead of a good copy: a loop of links and a folder of the
    # module's name end it (the good copy is never reached), a dangling link does not.
    mkdir -p "$work/ahead" "$work/good"
    cp "$scenes/libkcscene_initialized.so" "$work/good/libvbpcore1.so"
    ln -s libvbpcore1.so "$work/ahead/libvbpcore1.so"
    libpath="$work/ahead:$work/good" run_both 4 "a loop of links ahead of a good copy"
    expect "$work/text.txt" "^  1\. LD_LIBRARY_PATH entry 1 .*$work/ahead/libvbpcore1\.so.*a loop of links.*the loader's search ends here" "the loop is not named as the end of the search"
    expect "$work/text.txt" "^  Loaded: no, $work/ahead/libvbpcore1\.so: " "the loop is not named as the copy taken"
    expect_not "$work/text.txt" "good/libvbpcore1\.so .*<- the wrapper" "the good copy taken"
    json "r['token_module']['chosen']['path'] == '$work/ahead/libvbpcore1.so'"
    libpath="$work/ahead" run_both 4 "a loop of links alone"
    rm "$work/ahead/libvbpcore1.so"
    mkdir "$work/ahead/libvbpcore1.so"
    libpath="$work/ahead:$work/good" run_both 4 "a folder of the name ahead of a good copy"
    expect "$work/text.txt" "^  1\. LD_LIBRARY_PATH entry 1 .*a folder, not a file.*the loader's search ends here" "the folder is not named"
    rmdir "$work/ahead/libvbpcore1.so"
    ln -s "$work/gone/libvbpcore1.so" "$work/ahead/libvbpcore1.so"
    libpath="$work/ahead:$work/good" run_both 0 "a dangling link ahead of a good copy"
    expect "$work/text.txt" "^  1\. LD_LIBRARY_PATH entry 1 .*a link to $work/gone/libvbpcore1\.so, which leads to no file: passed over" "the dangling link and its target"
    expect "$work/text.txt" "^  2\. LD_LIBRARY_PATH entry 2 .*$work/good/libvbpcore1\.so .*<- the wrapper loads this copy" "the good copy after it"
    libpath="$work/ahead" run_both 3 "a dangling link alone"
    expect "$work/text.txt" "a link to $work/gone/libvbpcore1\.so, which leads to no file" "the dangling link alone"
    ;;
  unreadable)
    # A copy this user may not read, ahead of a good one: the loader passes it over. The tests
    # run as root, who reads every file: the program runs as another user here.
    if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null || ! id nobody >/dev/null 2>&1; then
      echo "skipped: needs root, setpriv and the user nobody to run as another user"; exit 77
    fi
    mkdir -p "$work/locked" "$work/good"
    cp "$scenes/libkcscene_initialized.so" "$work/good/libvbpcore1.so"
    cp "$scenes/libkcscene_initialized.so" "$work/locked/libvbpcore1.so"
    chmod 000 "$work/locked/libvbpcore1.so"
    # The build tree may lie in a folder that only its owner can enter: the program and the
    # wrapper run from copies the other user can reach.
    mkdir -p "$work/bin"
    cp "$program" "$work/bin/kcwrap-info"
    cp "$wrapper" "$work/bin/$(basename "$wrapper")"
    chmod 755 "$work" "$work/locked" "$work/good" "$work/bin" "$current"
    program="$work/bin/kcwrap-info" wrapper="$work/bin/$(basename "$wrapper")" \
      as_user="setpriv --reuid=nobody --regid=nogroup --clear-groups" libpath="$work/locked:$work/good" \
      run_both 0 "an unreadable copy ahead of a good one"
    expect "$work/text.txt" "^  1\. LD_LIBRARY_PATH entry 1 .*$work/locked/libvbpcore1\.so.*this user may not read it: passed over" "the unreadable copy"
    expect "$work/text.txt" "^  Loaded: yes, $work/good/libvbpcore1\.so$" "the good copy is not the one loaded"
    ;;
  slot-calls-fail)
    # C_GetSlotList or C_GetSlotInfo failing: the call and its code are named, not "no slot".
    scene_module told
    KC_SCENE_DO=slot-list-fails run_both 5 "a failing C_GetSlotList"
    expect "$work/text.txt" "^Result: .*C_GetSlotList failed: 0x00000030 \(CKR_DEVICE_ERROR\)" "the failing call is not named"
    expect_not "$work/text.txt" "^What to do: attach" "advice for a missing reader"
    KC_SCENE_DO=slot-info-fails run_both 6 "a failing C_GetSlotInfo"
    expect "$work/text.txt" "^Result: .*C_GetSlotInfo failed: 0x00000030 \(CKR_DEVICE_ERROR\)" "the failing call is not named"
    expect_not "$work/text.txt" "^What to do: insert" "advice for a missing token"
    ;;
  escapes)
    # Terminal commands in the token's and the slot's texts are shown escaped, never sent.
    scene_module told
    KC_SCENE_DO=escapes run_both 0 "texts with terminal escapes"
    ! grep -q $'\x1b' "$work/text.txt" || fail "an escape character reached the terminal"
    ! grep -q $'\r' "$work/text.txt" || fail "a carriage return reached the terminal"
    expect "$work/text.txt" 'label "\\x1b\]0;owned\\x07\\x1b\[2J\\x0d\\x0aResult: all fine' "the label is not shown escaped"
    [ "$(grep -c '^Result:' "$work/text.txt")" = 1 ] || fail "a forged Result line"
    json "r['slots'][0]['token']['label'].startswith('\x1b]0;owned')"
    ;;
  pin-states)
    # A token whose user cannot log in: the next step says how to go on.
    scene_module told
    KC_SCENE_DO=pin-locked run_both 0 "a locked user PIN"
    expect "$work/text.txt" "^What to do: .*user PIN is locked" "the locked PIN has no next step"
    KC_SCENE_DO=pin-to-be-changed run_both 0 "a user PIN to be changed"
    expect "$work/text.txt" "^What to do: .*user PIN must be changed" "the PIN to be changed has no next step"
    KC_SCENE_DO=pin-not-set run_both 0 "no user PIN set"
    expect "$work/text.txt" "^What to do: .*no user PIN is set" "the PIN not set has no next step"
    json "'no user PIN is set' in r['what_to_do']"
    ;;
  dialog-cannot-ask)
    # A dialog module without DLG_PromptPin cannot ask; a known host then cannot log in with it.
    scene_module initialized
    cp "$scenes/libkcscene_dialog_no_prompt.so" "$scene/libvbpdlg01.so"
    run_both 0 "a dialog module that cannot ask" --host /opt/App/KVClient.exe
    expect "$work/text.txt" "^Dialog module present: yes, but it cannot ask for a PIN" "the dialog module is taken as usable"
    expect "$work/text.txt" "^Known host: .*logins .*will fail" "the known host's logins are not said to fail"
    json "r['dialog_module_present'] and not r['dialog_module_can_ask'] and r['known_host_logins_fail']"
    run_both 0 "the same for a host that is not a known one" --host /opt/App/other.exe
    expect_not "$work/text.txt" "^Known host:" "a warning for a host that needs no dialog"
    ;;
  hang-in-table)
    # A module that never returns from C_GetFunctionList: that call is named, with the bound.
    scene_module told
    KC_SCENE_DO=hang-get-function-list run_both 8 "a C_GetFunctionList that does not answer" --timeout 1
    expect "$work/text.txt" "^No answer: C_GetFunctionList did not answer within 1 s" "the call is not named"
    expect "$work/text.txt" "^  Loaded: yes, $scene/libvbpcore1\.so$" "the module that loaded is said not to be tried"
    expect "$work/text.txt" "^What to do: .*--timeout" "the advice does not mention --timeout"
    json "r['unanswered_call'] == 'C_GetFunctionList' and r['timeout_seconds'] == 1"
    ;;
  json-facts)
    # What the text says is in the JSON too: the bound, the module's maker and version, and the
    # library path entry that names the current folder.
    cp "$scenes/libkcscene_told.so" "$current/libvbpcore1.so"
    libpath=. run_both 0 "a copy found through LD_LIBRARY_PATH=." --timeout 7
    json "r['timeout_seconds'] == 7 and r['token_module_info']['manufacturer'] == 'scene maker' and r['token_module_info']['library_version'] == '3.7'"
    json "r['current_folder_searched_by'] == 'LD_LIBRARY_PATH entry 1 \".\"'"
    ;;
  arguments)
    # A refused argument is named; a missing wrapper and a sanitizer build are said to be so.
    info "$work/text.txt" --no-such-option
    expect_status 2 "a bad option"
    expect "$work/text.txt.err" "^kcwrap-info: --no-such-option: not an option" "the refused option is not named"
    info "$work/text.txt" --timeout 0
    expect_status 2 "a timeout of 0"
    expect "$work/text.txt.err" "^kcwrap-info: --timeout 0: " "the refused value is not named"
    status=0
    (cd "$current" && "$program" --wrapper "$work/none/libkcwrap.so") >"$work/text.txt" 2>&1 || status=$?
    expect_status 1 "a wrapper that is not there"
    expect "$work/text.txt" "NOT loaded: no such file \(the path given with --wrapper\)" "the missing file is not said"
    sanitized=$scenes/libkcscene_sanitized.so
    if [ -f "$sanitized" ]; then
      status=0
      (cd "$current" && "$program" --wrapper "$sanitized") >"$work/text.txt" 2>&1 || status=$?
      expect_status 1 "a sanitizer build as the wrapper"
      expect "$work/text.txt" "NOT loaded: a build with the address sanitizer \(the path given with --wrapper\)" "the sanitizer build is not said"
    else
      echo "the sanitizer row skipped: this is a sanitizer build itself, into which such a wrapper loads"
    fi
    ;;
  many-slots)
    # More slots than the wrapper takes: how many is said, and the first few are shown.
    scene_module told
    KC_SCENE_DO=many-slots run_both 0 "5000 slots"
    expect "$work/text.txt" "^Slots: 5000 reported, more than the 4096" "the number of slots is not said"
    expect_not "$work/text.txt" "no slot" "said to have no slot"
    json "r['slot_count'] == 5000 and len(r['slots']) == 64"
    ;;
  softhsm-states)
    # SoftHSM2 as a help desk meets it: without its configuration it loads but will not start;
    # a token initialised without a user PIN (pkcs11-tool --init-token alone) has a next step.
    source "$root/tools/lib/softhsm.sh"
    kc_softhsm_token "$work/softhsm" "no user pin" 1234 12345678 >/dev/null
    ln -s "$softhsm" "$scene/libvbpcore1.so"
    SOFTHSM2_CONF=$work/none.conf run_both 4 "SoftHSM2 without its configuration"
    expect "$work/text.txt" "^Result: the token module loads, but refuses to start" "the refusal is taken for a broken copy"
    expect "$work/text.txt" "^What to do: .*configuration" "the next step does not name the configuration"
    # A second token, initialised by pkcs11-tool without a user PIN, in the free slot.
    rm -rf "$work/softhsm/tokens"/*
    pkcs11-tool --module "$softhsm" --init-token --label "blank pin" --so-pin 12345678 >/dev/null 2>&1 ||
      fail "pkcs11-tool could not initialise a token"
    run_both 0 "a SoftHSM2 token without a user PIN"
    expect "$work/text.txt" 'Token: label "blank pin"' "the token is not shown"
    expect "$work/text.txt" "^What to do: no user PIN is set" "the missing user PIN has no next step"
    ;;
  *) fail "unknown case $case" ;;
esac
echo "passed"

#!/usr/bin/env bash
# The hardening of the built binaries, read from the files themselves: one row a property and a
# binary kind; every row is checked and shown, and any row that does not hold fails the test.
# Usage: hardening.sh linux LIBRARY PROGRAM           libkcwrap.so and kcwrap-info
#        hardening.sh windows DLL PROGRAM ALLOWED...  kcwrap.dll and kcwrap-info.exe; ALLOWED are
#                                                     the only DLLs that either may import
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/package_lib.sh"

failures=0
# row NAME WHAT COMMAND...: the row holds when COMMAND succeeds (has and lacks read $facts).
row() {
  local name=$1 what=$2; shift 2
  if "$@"; then
    printf 'ok      %-16s %s\n' "$name" "$what"
  else
    printf 'FAILED  %-16s %s\n' "$name" "$what"
    failures=$((failures + 1))
  fi
}
has() { grep -Eq -- "$1" "$facts"; }


# ---- ELF: readelf's program headers, dynamic section, notes and imported symbols ----
elf_facts() {
  facts="$work/$(basename "$1").txt"
  { readelf -lW "$1"; readelf -dW "$1"; readelf -nW "$1"; readelf --dyn-syms -W "$1"
    # The options GCC records in the debug information (Clang records none).
    readelf --debug-dump=info "$1" 2>/dev/null | grep -m 1 DW_AT_producer || true; } >"$facts"
}
# Instrumented for indirect branch tracking: each function that may be reached indirectly starts
# with endbr64. ENTRIES is a pattern of such functions' names (the exports, main).
starts_with_endbr() {
  local file=$1 entries=$2 found
  found=$(objdump -d --no-show-raw-insn "$file" |
          awk -v want="^<($entries)>:$" '$2 ~ want { getline; n++; if ($2 != "endbr64") bad++ }
                                         END { print n + 0, bad + 0 }')
  echo "  $(basename "$file"): ${found% *} functions of /$entries/, ${found#* } without endbr64"
  [ "${found% *}" -gt 0 ] && [ "${found#* }" = 0 ]
}
# GCC records the code generation options in the debug information; Clang records none.
records() { grep -q 'DW_AT_producer.*GNU' "$facts" && has "DW_AT_producer.* $1( |$)"; }
# elf FILE ENTRIES [fortified]: "fortified" where the program makes calls whose sizes the compiler
# knows (the library makes none, so fortification leaves no mark in it).
elf() {
  local file=$1 entries=$2 fortified=${3:-} name
  name=$(basename "$file")
  elf_facts "$file"
  row "$name" "stack protector (calls __stack_chk_fail)" has ' UND __stack_chk_fail'
  if grep -q 'DW_AT_producer.*GNU' "$facts"; then
    # kcwrap-info's checkable calls are of the printf family, which Clang (14, with glibc 2.36)
    # does not fortify: read from GCC's optimised builds only (unoptimised ones are not fortified).
    if [ -n "$fortified" ] && has 'DW_AT_producer.* -O([1-3sz]|fast)( |$)'; then
      row "$name" "fortified calls (imports __*_chk)" has ' UND __[a-z0-9_]+_chk(@|$| )'
    fi
    row "$name" "stack clash protection (as compiled)" records -fstack-clash-protection
    row "$name" "control-flow protection (as compiled)" records -fcf-protection=full
  else
    echo "--      $name: no options recorded (Clang, or no debug information):"
    echo "        fortification and stack clash protection not read"
  fi
  row "$name" "CET: indirect branch targets marked" starts_with_endbr "$file" "$entries"
  row "$name" "CET: shadow stack compatible (note)" has 'x86 feature: .*SHSTK'
  row "$name" "RELRO segment" has '^ +GNU_RELRO '
  row "$name" "bound at load (BIND_NOW)" has '\((FLAGS|FLAGS_1)\) .*\bNOW\b'
  row "$name" "non-executable stack" has '^ +GNU_STACK( +[^ ]+){5} +RW +'
}

# ---- PE: objdump's headers, imports and symbols ----
# The symbols of a PE file: its own, or, the file being stripped, those of the debug file beside
# it that its .gnu_debuglink names (objdump follows the link only when the CRC matches).
pe_symbols() {
  local file=$1 debug
  if x86_64-w64-mingw32-objdump -t "$file" | grep -q '^\['; then
    x86_64-w64-mingw32-objdump -t "$file"
    return
  fi
  debug=$(x86_64-w64-mingw32-objdump --dwarf=links "$file" 2>/dev/null |
          sed -n 's/^.*: Found separate debug info file: //p' | head -n 1)
  echo "symbols of $(basename "$file"): from ${debug:-no debug file}" >&2
  [ -z "$debug" ] || x86_64-w64-mingw32-objdump -t "$(dirname "$file")/$(basename "$debug")"
}
pe() {
  local file=$1 name dll
  shift
  name=$(basename "$file")
  facts="$work/$name.txt"
  { x86_64-w64-mingw32-objdump -p "$file"; pe_symbols "$file"; } >"$facts"
  row "$name" "stack protector (has __stack_chk_fail)" has '[ _]__stack_chk_fail$'
  row "$name" "address space layout randomisation" has '^[[:space:]]+DYNAMIC_BASE$'
  row "$name" "64-bit address randomisation" has '^[[:space:]]+HIGH_ENTROPY_VA$'
  row "$name" "data execution prevention" has '^[[:space:]]+NX_COMPAT$'
  row "$name" "no build time stamp" has $'^Time/Date\t+(Thu Jan  1 00:00:00 1970|0+)$'
  sed -n 's/^[[:space:]]*DLL Name: //p' "$facts" | sort -u >"$work/$name.imports"
  local allowed=" $* " extra
  extra=$(while read -r dll; do [[ $allowed == *" $dll "* ]] || echo "$dll"; done <"$work/$name.imports" |
          paste -sd ' ')
  row "$name" "imports only $* (extra: ${extra:-none})" test -z "$extra"
}

command=${1:-}
shift || true
case $command in
  linux) elf "$1" 'C_[A-Za-z]+'; elf "$2" main fortified ;;
  windows) dll=$1 program=$2; shift 2; pe "$dll" "$@"; pe "$program" "$@" ;;
  *) fail "usage: $0 linux|windows ..." ;;
esac
[ "$failures" = 0 ] || fail "$failures hardening properties do not hold"
echo "passed"

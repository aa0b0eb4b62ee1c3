#!/bin/sh
# Checks what a built library exports and imports.
#
#   check_exports.sh elf-exports <nm> <library.so> <expected-names.txt>
#   check_exports.sh pe-exports <objdump> <library.dll> <expected-names.txt>
#   check_exports.sh pe-imports <objdump> <library.dll>
#   check_exports.sh elf-no-static-tls <readelf> <library.so>
#
# The export checks compare the library's defined exported names with the list, one name a
# line; the import check accepts system DLLs only (no compiler runtime DLL). The static TLS
# check fails a library flagged STATIC_TLS, which dlopen refuses in a process whose static TLS
# reserve is used up.
set -u

mode=${1:?mode}
tool=${2:?tool}
library=${3:?library}

if [ ! -f "$library" ]; then
  echo "FAIL: $library does not exist (is it built?)"
  exit 1
fi

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

compare_names() {
  expected=$1
  sed 's/\r$//; /^[[:space:]]*$/d' "$expected" | sort -u >"$work/expected"
  sort -u "$work/found.raw" >"$work/found"
  count=$(wc -l <"$work/found")
  if [ "$count" -eq 0 ]; then
    echo "FAIL: no exported names read from $library"
    exit 1
  fi
  missing=$(comm -23 "$work/expected" "$work/found")
  extra=$(comm -13 "$work/expected" "$work/found")
  if [ -n "$missing" ] || [ -n "$extra" ]; then
    [ -n "$missing" ] && printf 'FAIL: not exported:\n%s\n' "$missing"
    [ -n "$extra" ] && printf 'FAIL: exported but not listed:\n%s\n' "$extra"
    exit 1
  fi
  echo "OK: $library exports exactly the $count listed names"
}

case "$mode" in
  elf-exports)
    expected=${4:?expected names}
    "$tool" -D --defined-only "$library" >"$work/nm" || { echo "FAIL: $tool failed"; exit 1; }
    # "<address> <type> <name>[@version]"
    awk 'NF >= 3 { print $3 }' "$work/nm" | sed 's/@.*//' >"$work/found.raw"
    compare_names "$expected"
    ;;
  pe-exports)
    expected=${4:?expected names}
    "$tool" -p "$library" >"$work/dump" || { echo "FAIL: $tool failed"; exit 1; }
    # The rows of "[Ordinal/Name Pointer] Table" up to the next empty line: "\t[   0] C_Name"
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^[[:space:]]*$/p' "$work/dump" |
      sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9][0-9]*\][[:space:]]*\([^[:space:]]*\).*/\1/p' >"$work/found.raw"
    compare_names "$expected"
    ;;
  pe-imports)
    "$tool" -p "$library" >"$work/dump" || { echo "FAIL: $tool failed"; exit 1; }
    sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' "$work/dump" | tr -d '\r' >"$work/imports"
    if [ ! -s "$work/imports" ]; then
      echo "FAIL: no imported DLL read from $library"
      exit 1
    fi
    bad=0
    while read -r dll; do
      lower=$(printf '%s' "$dll" | tr 'A-Z' 'a-z')
      case "$lower" in
        kernel32.dll | msvcrt.dll | ucrtbase.dll | ntdll.dll | advapi32.dll | user32.dll | bcrypt.dll | \
          ws2_32.dll | shell32.dll | ole32.dll | api-ms-win-*.dll)
          echo "ok: $dll" ;;
        *)
          echo "FAIL: imports $dll, which is no system DLL"
          bad=1 ;;
      esac
    done <"$work/imports"
    [ "$bad" -eq 0 ] || exit 1
    echo "OK: $library imports system DLLs only"
    ;;
  elf-no-static-tls)
    "$tool" -d "$library" >"$work/dynamic" || { echo "FAIL: $tool failed"; exit 1; }
    if ! grep -q '(NEEDED)' "$work/dynamic"; then
      echo "FAIL: no dynamic section read from $library"
      exit 1
    fi
    # " 0x...1e (FLAGS)  BIND_NOW STATIC_TLS" and the like
    if grep -E '\((FLAGS|FLAGS_1)\)' "$work/dynamic" | grep -q 'STATIC_TLS'; then
      grep -E '\((FLAGS|FLAGS_1)\)' "$work/dynamic"
      echo "FAIL: $library is flagged STATIC_TLS: it cannot be loaded once the static TLS reserve is used up"
      exit 1
    fi
    echo "OK: $library needs no room in the static TLS block"
    ;;
  *)
    echo "unknown mode $mode"
    exit 2
    ;;
esac

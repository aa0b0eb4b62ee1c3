#!/usr/bin/env bash
# Two builds of one commit, in two folders and at two times, give the same bytes: the build given
# (the preset's, with the packages the fixture made) and a second one made here of a copy of the
# same sources, in another folder, later, with the same preset.
# Usage: reproducible.sh linux|windows SOURCE_DIR BUILD_DIR PACKAGES_DIR PRESET
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/package_lib.sh"

kind=$1 source=$2 build=$3 packages=$4 preset=$5

step "SHA256SUMS beside the packages"
(cd "$packages" && cat SHA256SUMS && sha256sum --strict -c SHA256SUMS) || fail "SHA256SUMS does not match the packages"
case $kind in
  linux) package_names="*.deb *.tar.gz" ;;
  windows) package_names="*-win64.zip *-win64-debug.zip *.msi" ;;
esac
for pattern in $package_names; do
  file=$(one_file "$packages" "$pattern")
  grep -q "  $(basename "$file")$" "$packages/SHA256SUMS" || fail "SHA256SUMS has no line for $(basename "$file")"
done

step "the time of the packages is the commit's"
epoch=$(sed -n 's/^set(CPACK_KC_SOURCE_DATE_EPOCH "\([0-9]*\)")$/\1/p' "$build/CPackConfig.cmake")
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  commit_time=$(git -C "$source" log -1 --format=%ct)
  echo "build: $epoch, commit: $commit_time"
  [ "$epoch" = "$commit_time" ] || fail "the build took the time $epoch, not its commit's ($commit_time)"
  # Files that differ from the commit would make the two builds differ for that reason alone.
  [ -z "$(git -C "$source" status --porcelain --untracked-files=no)" ] ||
    echo "note: the sources differ from their commit; the copy below carries the same changes"
fi

step "a second build in another folder"
# The files git tracks and those it would add, as they are now; the folder's name differs in
# length too, so that no path of the first build can hide in the second.
copy="$work/second-copy-of-the-sources"
mkdir -p "$copy"
(cd "$source" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$copy")
targets=(kcwrap kcwrap-info)
[ "$kind" = linux ] && targets+=(kc_manual)
# The copy is no git checkout: it is given the first build's time, for every step.
export SOURCE_DATE_EPOCH=$epoch
(cd "$copy" && cmake --preset "$preset" -DKCWRAP_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 &&
   cmake --build --preset "$preset" -j4 --target "${targets[@]}" >"$work/build.log" 2>&1) ||
  { tail -n 40 "$work/configure.log" "$work/build.log"; fail "the second build failed"; }
second="$copy/build/$preset"
cpack --config "$second/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed in the second build"; }

step "the two builds compared"
failures=0
same() {
  if cmp -s "$1" "$2"; then
    printf 'same     %s\n' "$3"
  else
    printf 'DIFFERS  %s (%s)\n' "$3" "$(cmp "$1" "$2" 2>&1 | head -n 1)"
    failures=$((failures + 1))
  fi
}
package_of() { one_file "$1" "$2"; }
# wixl gives every MSI a new package code and the time it was made (in the summary information),
# whatever the sources: every table and every other stream is compared, and the product code, by
# which Windows knows an installed version, must be the same.
msi_same() {
  local first=$1 again=$2 table stream
  if cmp -s "$first" "$again"; then printf 'same     .msi\n'; return; fi
  for table in $(msiinfo tables "$first" | grep -v '^_SummaryInformation$'); do
    msiinfo export "$first" "$table" >"$work/first.table" 2>&1
    msiinfo export "$again" "$table" >"$work/again.table" 2>&1
    same "$work/first.table" "$work/again.table" ".msi table $table"
  done
  for stream in $(msiinfo streams "$first" | grep -v 'SummaryInformation$'); do
    msiinfo extract "$first" "$stream" >"$work/first.stream"
    msiinfo extract "$again" "$stream" >"$work/again.stream"
    same "$work/first.stream" "$work/again.stream" ".msi stream $stream"
  done
  echo "the .msi's summary information differs (wixl's package code and times):"
  { diff <(msiinfo suminfo "$first") <(msiinfo suminfo "$again") || true; } | sed -n 's/^[<>] /  /p'
  local code
  code=$(msiinfo export "$first" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }')
  echo "product code of both: $code"
  [ -n "$code" ] || { failures=$((failures + 1)); echo "DIFFERS  the .msi has no product code"; }
}
case $kind in
  linux)
    same "$build/lib/libkcwrap.so" "$second/lib/libkcwrap.so" libkcwrap.so
    same "$build/bin/kcwrap-info" "$second/bin/kcwrap-info" kcwrap-info
    same "$(package_of "$packages" '*.deb')" "$(package_of "$work/packages" '*.deb')" .deb
    same "$(package_of "$packages" '*.tar.gz')" "$(package_of "$work/packages" '*.tar.gz')" .tar.gz
    ;;
  windows)
    same "$build/lib/kcwrap.dll" "$second/lib/kcwrap.dll" kcwrap.dll
    same "$build/bin/kcwrap-info.exe" "$second/bin/kcwrap-info.exe" kcwrap-info.exe
    same "$build/lib/kcwrap.dll.debug" "$second/lib/kcwrap.dll.debug" kcwrap.dll.debug
    same "$build/bin/kcwrap-info.exe.debug" "$second/bin/kcwrap-info.exe.debug" kcwrap-info.exe.debug
    same "$(package_of "$packages" '*-win64.zip')" "$(package_of "$work/packages" '*-win64.zip')" .zip
    same "$(package_of "$packages" '*-win64-debug.zip')" "$(package_of "$work/packages" '*-win64-debug.zip')" "debug .zip"
    msi_same "$(package_of "$packages" '*.msi')" "$(package_of "$work/packages" '*.msi')"
    ;;
esac
[ "$failures" = 0 ] || fail "$failures files differ between the two builds"

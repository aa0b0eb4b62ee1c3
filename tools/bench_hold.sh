#!/usr/bin/env bash
# Measures how long host threads wait for the lock (bench/hold_bench.cpp, bench/README.md): 1 to
# 48 threads and holds of none to 1 ms, through the wrapper beside the same forward under the
# platform's own lock, on Linux and with the Windows build under Wine.
# Usage: tools/bench_hold.sh [--linux-only | --windows-only] [--rounds=N] [--seconds=S]
#                            [--threads=1,4,...] [--holds=0,20,60,1ms,mix] [--brief]
# KCBENCH_BUILD_DIR names a Linux build and KCBENCH_WINDOWS_BUILD_DIR a Windows build to use as
# they are; otherwise the linux and windows presets are built first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

linux=1 windows=1 args=()
for a in "$@"; do
  case "$a" in
    --linux-only) windows=0 ;;
    --windows-only) linux=0 ;;
    *) args+=("$a") ;;
  esac
done

source "$root/tools/lib/packages.sh"
kc_require_packages cmake g++ -- cmake g++
[ $windows = 1 ] && kc_require_packages wine64 g++-mingw-w64-x86-64-posix -- /usr/lib/wine/wine64

build_preset() {  # preset, variable naming a ready build
  local dir=${!2:-}
  if [ -z "$dir" ]; then
    dir="$root/build/$1"
    echo "== building (preset $1)" >&2
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j 8 --target hold_bench >/dev/null
  fi
  echo "$dir"
}

echo "machine: $(nproc) processors; $(uptime)"
if [ $linux = 1 ]; then
  dir=$(build_preset linux KCBENCH_BUILD_DIR)
  echo "== Linux"
  "$dir/bench/hold/hold_bench" "${args[@]}"
fi
if [ $windows = 1 ]; then
  dir=$(build_preset windows KCBENCH_WINDOWS_BUILD_DIR)
  # A private prefix with a server of its own, booted before anything is measured.
  export WINEPREFIX="$root/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 &
  trap '/usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
  /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true
  echo "== Windows build under Wine"
  /usr/lib/wine/wine64 "$dir/bench/hold/hold_bench.exe" "${args[@]}" </dev/null
fi
echo "load after: $(uptime)"

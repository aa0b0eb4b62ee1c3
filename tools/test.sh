#!/usr/bin/env bash
# Builds the Linux shared object and the Windows DLL and runs every test: the Linux tests (with
# real clients talking through the wrapper to a SoftHSM2 token), the Windows tests under Wine,
# and the concurrency tests under the thread sanitizer.
# Usage: tools/test.sh            (as root on Debian it installs what it needs first)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

packages=(cmake g++ make binutils libgtest-dev libgmock-dev libbenchmark-dev googletest
          g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64
          softhsm2 opensc python3-pykcs11)
tools=(cmake g++ x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump /usr/lib/wine/wine64)

missing_packages() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

install_missing() {
  local missing
  missing=$(missing_packages)
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "== installing: $missing"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null || {
      echo "apt-get could not install: $missing" >&2; exit 1; }
  else
    echo "missing packages (install them, or run this as root on Debian): $missing" >&2
    exit 1
  fi
}

if command -v dpkg-query >/dev/null; then
  install_missing
else
  for t in "${tools[@]}"; do command -v "$t" >/dev/null || { echo "missing: $t" >&2; exit 1; }; done
fi

summaries=()
failed_runs=0
total_passed=0
total_failed=0

# run NAME PRESET [ctest arguments...]
run() {
  local name=$1 preset=$2; shift 2
  echo "== $name: configure and build"
  if ! cmake --preset "$preset" >"build/$preset.configure.log" 2>&1 ||
     ! cmake --build --preset "$preset" -j "$jobs" >"build/$preset.build.log" 2>&1; then
    tail -n 60 "build/$preset.configure.log" "build/$preset.build.log" 2>/dev/null
    summaries+=("$name: build failed")
    failed_runs=$((failed_runs + 1))
    return
  fi
  echo "== $name: tests"
  local log="build/$preset.test.log"
  ctest --preset "$preset" -j "$jobs" --timeout 300 "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  summaries+=("$name: ${line:-no summary}")
  if [[ $line =~ ([0-9]+)%\ tests\ passed,\ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$((total_failed + BASH_REMATCH[2]))
    total_passed=$((total_passed + BASH_REMATCH[3] - BASH_REMATCH[2]))
  fi
  [ "$status" = 0 ] || failed_runs=$((failed_runs + 1))
}

mkdir -p build

run "Linux" linux

# Windows: a private Wine prefix, and a server of our own that keeps each test process's start
# short. Wine starts its background processes (the services, the desktop) for the first process
# that needs them, and they inherit that process's output: were it a test's, CTest would wait
# for them. So they are started here, with their output sent away, by booting the prefix and by a
# process that waits until this script ends (its input is a pipe that closes then).
export WINEPREFIX="$root/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 &
trap '/usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true
hold="$root/build/wine-hold"
rm -f "$hold" && mkfifo "$hold"
/usr/lib/wine/wine64 cmd /c pause <"$hold" >/dev/null 2>&1 &
exec 3>"$hold"
run "Windows (Wine)" windows

# The concurrency tests again under the thread sanitizer.
run "Linux, thread sanitizer" linux-tsan \
  -R '^unknown\.(ThreadIdList|SlotEventTable|SlotEvents|SlotEventsBeforeInitialize|ReloadWithWaiter|ReloadWithStuckWaiter|SlotEventStress|Forwards|ScopedLock)\.'

echo
echo "== summary"
for s in "${summaries[@]}"; do echo "$s"; done
echo "$total_passed passed, $total_failed failed"
[ "$failed_runs" = 0 ]

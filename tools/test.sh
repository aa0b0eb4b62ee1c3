#!/usr/bin/env bash
# Builds the Linux shared object and the Windows DLL and runs every test: the Linux tests (with
# real clients talking through the wrapper to a SoftHSM2 token), the same built with Clang, the
# Windows tests under Wine, and the Linux tests again under the thread sanitizer.
# Usage: tools/test.sh            (as root on Debian it installs what it needs first)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

source "$root/tools/lib/packages.sh"
# The interoperability clients and the packaging tools come after the build and test tools.
kc_require_packages cmake g++ clang libclang-rt-14-dev make binutils libgtest-dev libgmock-dev libbenchmark-dev googletest \
                    g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64 \
                    softhsm2 opensc python3-pykcs11 \
                    pcscd vsmartcard-vpcd python3-virtualsmartcard python3-pycryptodome \
                    openssh-client openssh-server openvpn curl gnupg gpg-agent gnupg-pkcs11-scd p11-kit-modules \
                    libnss3-tools gnutls-bin libengine-pkcs11-openssl openssl p11-kit \
                    dpkg-dev lintian msitools wixl osslsigncode unzip openjdk-17-jdk-headless \
                    -- cmake g++ clang++ x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump /usr/lib/wine/wine64
# The browsers (and ip, for their network namespace) without what they only recommend: with it
# apt would also upgrade a dozen of the system's packages.
kc_require_packages --no-install-recommends firefox-esr chromium iproute2 -- firefox-esr chromium ip

# Every run below goes ahead whatever the runs before it gave, and each reports its own result:
# one failing run must not hide what the others would show. The summary at the end gives the
# verdict, and the exit status is non-zero if any run failed.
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
  # The names CTest lists under its failure heading, one line each beside the summary.
  local failed
  failed=$(sed -n '/^The following tests FAILED:/,/^$/{/^[[:space:]]*[0-9][0-9]* - /s/^[[:space:]]*[0-9][0-9]* - /  failed: /p}' "$log")
  [ -z "$failed" ] || summaries+=("$failed")
  if [[ $line =~ ([0-9]+)%\ tests\ passed,\ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    total_failed=$((total_failed + BASH_REMATCH[2]))
    total_passed=$((total_passed + BASH_REMATCH[3] - BASH_REMATCH[2]))
  fi
  [ "$status" = 0 ] || failed_runs=$((failed_runs + 1))
}

mkdir -p build

# OpenSSL 3's PKCS #11 provider for its interop test: Debian 12 has it in its backports suite
# only, so unless the system has it, the package is fetched once for every build and unpacked in
# build/ (tools/lib/pkcs11_provider.sh), leaving the system's apt configuration as it is. Should
# that fail, the test tries again itself and says why.
source "$root/tools/lib/pkcs11_provider.sh"
if kc_pkcs11_provider "$root/build/pkcs11-provider"; then
  export KCWRAP_PROVIDER_MODULES=$kc_provider_modules
fi

run "Linux" linux
run "Linux, Clang" linux-clang

# The whole Linux suite again under the address and undefined-behaviour sanitizers, leaks
# included: any report fails its test. The demo's client runs with the sanitizer's runtime
# preloaded; the other real clients and the package tests, which load the library into clients
# of their own, run in the plain builds only.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run "Linux, address and undefined-behaviour sanitizers" linux-asan -E '^package\.|^interop\..*WorksThroughTheWrapper$|^interop\.ReaderStack\.'

# Windows: a private Wine prefix, and a server of our own that keeps each test process's start
# short. Wine starts its background processes (the services, the desktop) for the first process
# that needs them, and they inherit that process's output: were it a test's, CTest would wait
# for them. So they are started here, with their output sent away, by booting the prefix and by a
# process that waits until this script ends (its input is a pipe that closes then).
# Every Wine process starts with the address layout not randomised, as the tests do (see
# cmake/mingw-w64-x86_64.cmake): a randomised one makes about one start in 9000 fail.
export WINEPREFIX="$root/build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 &
trap '/usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
setarch x86_64 -R /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true
hold="$root/build/wine-hold"
rm -f "$hold" && mkfifo "$hold"
setarch x86_64 -R /usr/lib/wine/wine64 cmd /c pause <"$hold" >/dev/null 2>&1 &
exec 3>"$hold"
run "Windows (Wine)" windows

# Every Linux test again under the thread sanitizer, but those with real clients (the package
# tests load the packaged library with one): their processes are not built with it, so they
# cannot load a wrapper that is.
run "Linux, thread sanitizer" linux-tsan -E '^(interop|package)\.'

# Each fuzz target for a bounded time (tools/fuzz.sh runs them longer); any finding fails.
echo "== fuzzing"
if tools/fuzz.sh 30 2>&1 | tee build/fuzz.test.log; [ "${PIPESTATUS[0]}" = 0 ]; then
  summaries+=("fuzzing: nothing found")
else
  # The targets that found something by name (tools/fuzz.sh prints "fuzz TARGET: FOUND ...").
  found=$(sed -n 's/^fuzz \([^ :]*\): FOUND.*/\1/p' build/fuzz.test.log | paste -sd ' ')
  if grep -q '^fuzz: build failed$' build/fuzz.test.log; then found="build failed"; fi
  summaries+=("fuzzing: FAILED (${found:-see build/fuzz.test.log})")
  failed_runs=$((failed_runs + 1))
fi

echo
echo "== summary"
for s in "${summaries[@]}"; do echo "$s"; done
echo "$total_passed passed, $total_failed failed"
[ "$failed_runs" = 0 ]

#!/usr/bin/env bash
# Builds the libFuzzer targets (Clang, with the address and undefined-behaviour sanitizers) and
# runs each for a bounded time from its seed corpus; any finding fails.
# Usage: tools/fuzz.sh [seconds per target, default 30]
# Findings are written to build/fuzz/findings/; the corpus grown by the run to build/fuzz/corpus/.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-30}
build="$root/build/fuzz"
targets="fuzz_templates fuzz_login fuzz_secure_buffer fuzz_sequences fuzz_answers"
mkdir -p "$build"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
if ! cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DKCWRAP_BUILD_TESTS=OFF -DKCWRAP_BUILD_FUZZERS=ON -DCMAKE_CXX_FLAGS="$flags" >"$build.configure.log" 2>&1 ||
   ! cmake --build "$build" -j "$(nproc)" --target $targets \
       >"$build.build.log" 2>&1; then
  tail -n 40 "$build.configure.log" "$build.build.log" 2>/dev/null
  echo "fuzz: build failed"
  exit 1
fi
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
for target in $targets; do
  corpus="$build/corpus/$target" findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  log="$build/$target.log"
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "$root/tests/fuzz/corpus/$target" >"$log" 2>&1
  status=$?
  runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')
  if [ "$status" = 0 ]; then
    echo "fuzz $target: ${runs:-?} executions, nothing found"
  else
    failed=1
    echo "fuzz $target: FOUND after ${runs:-?} executions (inputs in $findings)"
    grep -E -A25 'ERROR|runtime error|deadly signal' "$log" | head -n 60
  fi
done
exit "$failed"

#!/usr/bin/env bash
# Measures what kcwrap adds to a host's calls, on a null token module and on a SoftHSM2 token
# made in a temporary folder, beside the direct calls and a bare recursive lock measured in the
# same run, and prints the table (see bench/README.md).
# Usage: tools/bench.sh [--smoke] [--rounds=N] [--min-time=SECONDS]
#   --smoke runs every benchmark once, briefly (the test run does this): it shows that they run.
# KCBENCH_BUILD_DIR names a build to use as it is; otherwise the linux preset is built first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

source "$root/tools/lib/packages.sh"
kc_require_packages softhsm2 libbenchmark-dev cmake g++ -- cmake g++ softhsm2-util

build=${KCBENCH_BUILD_DIR:-}
if [ -z "$build" ]; then
  build="$root/build/linux"
  echo "== building (preset linux)" >&2
  cmake --preset linux >/dev/null
  cmake --build --preset linux -j 8 --target forward_bench >/dev/null
fi
bench="$build/bench/forward_bench"
[ -x "$bench" ] || { echo "$bench was not built (is Google Benchmark installed?)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The wrapper loads its token module by bare name: in the SoftHSM2 runs that name leads to SoftHSM2.
source "$root/tools/lib/softhsm.sh"
kc_softhsm_token "$work" bench 1234 12345678

"$bench" --softhsm-dir="$work/lib" --softhsm-module="$softhsm" "$@"

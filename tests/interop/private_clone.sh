#!/usr/bin/env bash
# Runs a client's test as it runs from a clone that only its owner can read: the interop scripts,
# the shared shell libraries, the wrapper and the module file copied into a folder of mode 700,
# as under root's home or `mktemp -d`. It matters for a test that drops its privileges when run
# as root; as another user the copy is as readable to the test as the build, and it is skipped.
# Usage: private_clone.sh CLIENT_SCRIPT   (with KCWRAP_LIBRARY and KCWRAP_MODULE_FILE set)
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
  echo "skipped: only a test run as root gives up its privileges"
  exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)
private=$(mktemp -d "${TMPDIR:-/tmp}/kcwrap-private-clone.XXXXXX")
trap 'rm -rf "$private"' EXIT
chmod 700 "$private"
mkdir -p "$private/clone/tests/interop" "$private/clone/tools/lib" "$private/clone/build"
cp "$here"/*.sh "$here"/*.py "$private/clone/tests/interop/"
cp "$here/../../tools/lib/"*.sh "$private/clone/tools/lib/"
cp "${KCWRAP_LIBRARY:?}" "$private/clone/build/libkcwrap.so"
cp "${KCWRAP_MODULE_FILE:?}" "$private/clone/build/kcwrap.module"
cd "$private/clone/build"
KCWRAP_LIBRARY="$private/clone/build/libkcwrap.so" KCWRAP_MODULE_FILE="$private/clone/build/kcwrap.module" \
  bash "$private/clone/tests/interop/run.sh" "$private/clone/tests/interop/$1"

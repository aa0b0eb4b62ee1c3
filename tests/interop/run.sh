#!/usr/bin/env bash
# Runs one client's interoperability test with a temporary folder of its own as TMPDIR, and
# fails if the test leaves anything behind there.
# Usage: run.sh CLIENT_SCRIPT [ARGUMENTS...]   (with KCWRAP_LIBRARY naming the wrapper under test)
set -uo pipefail
script=$1
shift
outer=$(mktemp -d "${TMPDIR:-/tmp}/kcwrap-interop-run.XXXXXX")
# World-writable like /tmp, for a test that drops its privileges.
chmod 1777 "$outer"
status=0
TMPDIR="$outer" bash "$script" "$@" || status=$?
left=$(find "$outer" -mindepth 1 -maxdepth 1 | head -n 5)
rm -rf "$outer"
if [ -n "$left" ]; then
  echo "FAILED: left behind: $left" >&2
  exit 1
fi
exit "$status"

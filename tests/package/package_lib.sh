# Helpers of the package tests (sourced): a temporary folder removed at exit, and checks that
# show what they looked at when they fail.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kcwrap-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo; echo "== $*"; }
# expect FILE REGEX WHAT: FILE has a line matching REGEX, or the test fails with WHAT.
expect() { grep -Eq -- "$2" "$1" || { echo "--- $1:"; cat "$1"; fail "$3"; }; }
expect_not() { ! grep -Eq -- "$2" "$1" || { echo "--- $1:"; grep -E -- "$2" "$1"; fail "$3"; }; }
# one_file DIR PATTERN: the one file in DIR matching PATTERN.
one_file() {
  local found=("$1"/$2)
  [ ${#found[@]} = 1 ] && [ -f "${found[0]}" ] || fail "expected one $2 in $1, found: ${found[*]}"
  echo "${found[0]}"
}

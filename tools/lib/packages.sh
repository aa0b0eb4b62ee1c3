# Sourced by tools/demo.sh and tools/test.sh: makes sure that what they need is installed.
#
# kc_require_packages [--no-install-recommends] PACKAGE... [-- COMMAND...]
#   On Debian: installs the missing packages when run as root, and otherwise names them and
#   exits. Without dpkg: checks that each COMMAND (a name on the PATH, or a path) can be run.
#   --no-install-recommends installs the packages without those they only recommend.
kc_require_packages() {
  local packages=() commands=() missing=() options=() p
  if [ "${1:-}" = --no-install-recommends ]; then options+=("$1"); shift; fi
  while [ $# -gt 0 ] && [ "$1" != -- ]; do packages+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  commands=("$@")

  if ! command -v dpkg-query >/dev/null; then
    for p in "${commands[@]}"; do
      command -v "$p" >/dev/null || { echo "missing: $p" >&2; exit 1; }
    done
    return 0
  fi

  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "== installing: ${missing[*]}"
    # Another apt-get may be running on the same machine: wait for its lock rather than fail.
    { apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=900 "${options[@]}" "${missing[@]}" >/dev/null; } ||
      { echo "apt-get could not install: ${missing[*]}" >&2; exit 1; }
  else
    echo "missing packages (install them, or run this as root on Debian): ${missing[*]}" >&2
    exit 1
  fi
}

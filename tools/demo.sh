#!/usr/bin/env bash
# Shows kcwrap at work between a real client and a real token: OpenSC's pkcs11-tool talks
# through libkcwrap.so to a SoftHSM2 token made in a temporary folder.
# Usage: tools/demo.sh   (as root on Debian it installs what it needs first)
# The throwaway token's PINs can be set with KCWRAP_DEMO_PIN and KCWRAP_DEMO_SO_PIN.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

source "$root/tools/lib/packages.sh"
kc_require_packages softhsm2 opensc python3-pykcs11 cmake g++ -- cmake g++ softhsm2-util pkcs11-tool /usr/bin/python3

# The library of the Linux build if there is one; otherwise the library alone is built.
wrapper="${KCWRAP_LIBRARY:-$root/build/linux/lib/libkcwrap.so}"
if [ ! -f "$wrapper" ]; then
  wrapper="$root/build/demo/lib/libkcwrap.so"
  echo "== building libkcwrap.so"
  cmake -S "$root" -B "$root/build/demo" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKCWRAP_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build/demo" --target kcwrap -j "$(nproc)" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pin=${KCWRAP_DEMO_PIN:-1234}
so_pin=${KCWRAP_DEMO_SO_PIN:-12345678}
source "$root/tools/lib/softhsm.sh"
kc_softhsm_token "$work" demo "$pin" "$so_pin"
# The wrapper loads its token module by bare name: here that name leads to SoftHSM2.
export LD_LIBRARY_PATH="$work/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

tool() { pkcs11-tool --module "$wrapper" "$@"; }
step() { echo; echo "== $*"; }

step "library information"
tool --show-info | tee "$work/info.txt"
grep -q 'Kelvora Cryptoki Wrapper' "$work/info.txt" || { echo "the library description is not the wrapper's" >&2; exit 1; }

step "slots and token (the wrapper reports PIN lengths 0 to 8)"
tool --list-slots | tee "$work/slots.txt"
grep -Eq 'pin min/max *: *0/8' "$work/slots.txt" || { echo "the PIN lengths are not 0 to 8" >&2; exit 1; }

step "log in and generate a key pair"
tool --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 01 --label demo-key

step "sign a file and verify the signature"
head -c 1000 /dev/urandom >"$work/data"
tool --login --pin "$pin" --sign --id 01 --mechanism SHA256-RSA-PKCS -i "$work/data" -o "$work/data.sig"
tool --verify --id 01 --mechanism SHA256-RSA-PKCS -i "$work/data" --signature-file "$work/data.sig"

step "objects on the token"
tool --login --pin "$pin" --list-objects

# pkcs11-tool writes certificates as public objects and runs one process a call, so these two
# behaviours are shown by a short PyKCS11 host instead.
step "certificate privacy and a login that outlives the host's sessions"
KCWRAP_DEMO_PIN="$pin" /usr/bin/python3 "$root/tools/demo_policy.py" "$wrapper"

echo
echo "demo succeeded: pkcs11-tool worked through kcwrap with a SoftHSM2 token"

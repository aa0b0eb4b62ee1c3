#!/usr/bin/env bash
# GnuTLS's p11tool through the wrapper: once through a p11-kit module file in a private
# configuration, once with --provider. Tokens, objects, key generation, --test-sign, and a
# certificate written --mark-private that the wrapper stores public.
# p11-kit reads no user configuration in a process running as root, so as root the test runs
# itself as the user nobody. Nobody may not be able to read the clone or the build (a clone under
# root's home, or in a folder of mode 700): what it needs, these scripts, the wrapper and the
# module file, is copied first into a scratch folder that everyone can read.
if [ "$(id -u)" = 0 ] && [ -z "${KCWRAP_INTEROP_UNPRIVILEGED:-}" ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/kcwrap-interop-nobody.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/tests/interop" "$scratch/tools/lib"
  cp "$here/p11tool.sh" "$here/lib.sh" "$scratch/tests/interop/"
  cp "$here/../../tools/lib/softhsm.sh" "$scratch/tools/lib/"
  cp "${KCWRAP_LIBRARY:?KCWRAP_LIBRARY names the libkcwrap.so under test}" "$scratch/libkcwrap.so"
  cp "${KCWRAP_MODULE_FILE:?KCWRAP_MODULE_FILE names the p11-kit module file of the build}" "$scratch/kcwrap.module"
  chmod -R go+rX,go-w "$scratch"
  # The build folder, where CTest starts it, may be out of nobody's reach too.
  cd "$scratch"
  status=0
  KCWRAP_INTEROP_UNPRIVILEGED=1 KCWRAP_LIBRARY="$scratch/libkcwrap.so" KCWRAP_MODULE_FILE="$scratch/kcwrap.module" \
    setpriv --reuid=65534 --regid=65534 --clear-groups -- bash "$scratch/tests/interop/p11tool.sh" "$@" || status=$?
  exit "$status"
fi
source "$(dirname "$0")/lib.sh"
module_file=${KCWRAP_MODULE_FILE:?KCWRAP_MODULE_FILE names the p11-kit module file of the build}
export GNUTLS_PIN=$pin GNUTLS_SO_PIN=$so_pin
token="pkcs11:token=$label"
spy=$(find /usr/lib -name pkcs11-spy.so 2>/dev/null | head -n 1 || true)
[ -n "$spy" ] || fail "OpenSC's call logger pkcs11-spy.so was not found"

step "a private p11-kit configuration: the system's modules blanked out, the wrapper's module file"
export XDG_CONFIG_HOME="$HOME/.config"
modules="$XDG_CONFIG_HOME/pkcs11/modules"
mkdir -p "$modules"
for system_file in /usr/share/p11-kit/modules/*.module /etc/pkcs11/modules/*.module; do
  [ -f "$system_file" ] && printf 'module:\n' >"$modules/$(basename "$system_file")"
done
# The module file as installed, naming the library under test.
sed "s|^module:.*|module: $wrapper|" "$module_file" >"$modules/kcwrap.module"
p11tool --list-tokens >"$work/disabled.txt" 2>&1 || true
expect_not "$work/disabled.txt" "token=$label" "the installed module file enables the wrapper in p11tool"
echo "as installed, the module is enabled in no program"
# enable-in names programs by the base name of their executable: p11-kit's own listing is one.
sed -i 's|^enable-in:.*|enable-in: p11tool|' "$modules/kcwrap.module"
run "$work/p11tool-only.txt" p11tool --list-tokens
expect "$work/p11tool-only.txt" "URL: pkcs11:.*token=$label" "p11tool does not list the token when the module file names it"
p11-kit list-modules >"$work/list-without.txt" 2>&1 || true
expect_not "$work/list-without.txt" 'Kelvora Cryptoki Wrapper' "p11-kit list-modules shows the wrapper though enable-in does not name p11-kit"
echo "enabled in p11tool alone, the module is not in p11-kit's own listing"
sed -i 's|^enable-in:.*|enable-in: p11tool, p11-kit|' "$modules/kcwrap.module"
grep -v '^#' "$modules/kcwrap.module"
run "$work/tokens.txt" p11tool --list-tokens
expect "$work/tokens.txt" "URL: pkcs11:.*token=$label" "p11tool does not list the token through the module file"
expect "$work/tokens.txt" "Module: $wrapper" "the token is not reached through the wrapper"
run "$work/info.txt" p11-kit list-modules
expect "$work/info.txt" 'library-description: Kelvora Cryptoki Wrapper' "p11-kit does not see the wrapper's description"

step "key generation and objects through the module file"
run "$work/gen.txt" p11tool --login --generate-privkey=ecdsa --curve=secp256r1 --label p11tool-ec "$token"
expect "$work/gen.txt" 'BEGIN PUBLIC KEY' "no EC key generated"
run "$work/gen-rsa.txt" p11tool --login --generate-privkey=rsa --bits=2048 --label p11tool-rsa "$token"
expect "$work/gen-rsa.txt" 'BEGIN PUBLIC KEY' "no RSA key generated"
run "$work/keys.txt" p11tool --login --list-privkeys "$token"
expect "$work/keys.txt" 'Label: p11tool-ec' "the EC key is not listed"
expect "$work/keys.txt" 'Type: Private key \(RSA-2048\)' "the RSA key is not listed"

step "--test-sign with each key, through --provider"
for key in p11tool-ec p11tool-rsa; do
  run "$work/sign-$key.txt" p11tool --provider "$wrapper" --login --test-sign "$token;object=$key;type=private"
  expect "$work/sign-$key.txt" 'Verifying against public key in the token\.\.\. ok' "$key: the signature does not verify"
  expect "$work/sign-$key.txt" 'Verifying against private key parameters\.\.\. ok' "$key: the signature does not verify"
done

step "a certificate written --mark-private is stored public"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=kcwrap p11tool test" \
  -keyout "$work/cert-key.pem" -out "$work/cert.pem" 2>/dev/null || fail "openssl could not make a certificate"
# Through OpenSC's call logger, to show that p11tool asked for a private object.
PKCS11SPY="$wrapper" PKCS11SPY_OUTPUT="$work/spy.log" \
  run "$work/write.txt" p11tool --provider "$spy" --login --write --mark-private \
    --load-certificate "$work/cert.pem" --label p11tool-cert "$token"
sed -n '/C_CreateObject/,/Returned/p' "$work/spy.log" >"$work/create.txt"
grep -E 'CKA_CLASS|CKA_PRIVATE|Returned' "$work/create.txt"
expect "$work/create.txt" 'CKA_PRIVATE +True' "p11tool did not ask for a private certificate"
expect "$work/create.txt" 'Returned: +0 CKR_OK' "the certificate was not created"
# SoftHSM2 directly, without logging in, shows only public objects.
run "$work/public.txt" pkcs11-tool --module "$softhsm" --list-objects --type cert
expect "$work/public.txt" 'label: +p11tool-cert' "the certificate is not a public object on the token"
run "$work/certs.txt" p11tool --provider "$wrapper" --list-all-certs "$token"
expect "$work/certs.txt" 'Label: p11tool-cert' "p11tool does not find the certificate without logging in"

step "a search for private X.509 certificates finds it through the wrapper, not through SoftHSM2"
# p11tool never puts CKA_PRIVATE into a search, so this search is made with PyKCS11.
private_search() {
  /usr/bin/python3 - "$1" "$pin" <<'PY'
import sys
import PyKCS11
from PyKCS11 import CKA_CERTIFICATE_TYPE, CKA_CLASS, CKA_LABEL, CKA_PRIVATE, CKC_X_509, CKO_CERTIFICATE
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = next(s for s in lib.getSlotList(tokenPresent=True) if lib.getTokenInfo(s).label.strip() == "interop")
session = lib.openSession(slot)
session.login(sys.argv[2])
found = session.findObjects([(CKA_CLASS, CKO_CERTIFICATE), (CKA_CERTIFICATE_TYPE, CKC_X_509), (CKA_PRIVATE, True)])
print("found: %s" % ",".join(session.getAttributeValue(h, [CKA_LABEL])[0] for h in found))
session.logout()
session.closeSession()
PY
}
run "$work/search-wrapper.txt" private_search "$wrapper"
run "$work/search-direct.txt" private_search "$softhsm"
expect "$work/search-wrapper.txt" '^found: p11tool-cert$' "the wrapper's search for private certificates does not find it"
expect "$work/search-direct.txt" '^found: $' "SoftHSM2 holds the certificate as a private object"

echo
echo "passed"

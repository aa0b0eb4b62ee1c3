#!/usr/bin/env bash
# Java's own PKCS #11 provider through the wrapper: keytool lists the token's key store, makes an
# EC key pair with its certificate on the token, and finds the entry again.
source "$(dirname "$0")/lib.sh"

cat >"$work/provider.cfg" <<CFG
name = kcwrap
library = $wrapper
slotListIndex = 0
CFG
keys() {
  keytool -keystore NONE -storetype PKCS11 -providerClass sun.security.pkcs11.SunPKCS11 \
    -providerArg "$work/provider.cfg" -storepass "$pin" "$@"
}

step "keytool -list on the empty token"
run "$work/list-empty.txt" keys -list
expect "$work/list-empty.txt" 'Your keystore contains 0 entries' "the fresh token's key store is not empty"

step "keytool -genkeypair on the token"
run "$work/gen.txt" keys -genkeypair -alias java-ec -keyalg EC -groupname secp256r1 -sigalg SHA256withECDSA \
  -dname "CN=kcwrap interop" -validity 30

step "keytool -list finds the key pair with its certificate"
run "$work/list.txt" keys -list -v -alias java-ec
expect "$work/list.txt" 'Entry type: PrivateKeyEntry' "the key pair is not a private key entry"
expect "$work/list.txt" 'Owner: CN=kcwrap interop' "the entry's certificate is not the one made"
expect "$work/list.txt" 'Signature algorithm name: SHA256withECDSA' "the certificate was not signed on the token"

step "the key pair lives on the token"
run "$work/objects.txt" pkcs11-tool --module "$wrapper" --login --pin "$pin" --list-objects
expect "$work/objects.txt" 'Private Key Object; EC' "no EC private key on the token"
expect "$work/objects.txt" 'Certificate Object; type = X.509 cert' "no certificate on the token"
echo "java: passed"

#!/usr/bin/env bash
# NSS's modutil and certutil with the wrapper added to a temporary database: token listing, a
# certificate request signed by a key that NSS generates on the token, the key listing, and the
# module's removal, with no error at NSS's shutdown.
source "$(dirname "$0")/lib.sh"

db="sql:$work/nssdb"
mkdir "$work/nssdb"
printf '%s\n' "$pin" >"$work/pin.txt"
head -c 64 /dev/urandom >"$work/noise"
# nss FILE TOOL ARGS...: an NSS tool whose output goes to FILE; NSS reports a failed shutdown
# (objects or sessions left) on stderr, which every call is checked for.
nss() {
  local out=$1; shift
  run "$out" "$@"
  expect_not "$out" '[Ss]hut ?down' "NSS reported an error at shutdown"
}

step "a temporary database with the wrapper added"
nss "$work/init.txt" certutil -N -d "$db" --empty-password
nss "$work/add.txt" modutil -dbdir "$db" -force -add kcwrap -libfile "$wrapper"
expect "$work/add.txt" 'Module "kcwrap" added to database' "modutil did not add the module"
nss "$work/list.txt" modutil -dbdir "$db" -list kcwrap
expect "$work/list.txt" "Library file: $wrapper" "the module is not the wrapper"
expect "$work/list.txt" "Token Name: $label" "NSS does not see the token through the wrapper"
expect "$work/list.txt" 'Status: Enabled' "the module's slot is not enabled"
nss "$work/all.txt" modutil -dbdir "$db" -list
expect "$work/all.txt" 'library-description=Kelvora%20Cryptoki%20Wrapper' "NSS does not see the wrapper's description"

step "certutil -L on every token"
nss "$work/certs.txt" certutil -L -d "$db" -h all -f "$work/pin.txt"
expect "$work/certs.txt" 'Certificate Nickname' "certutil -L listed nothing"

step "a certificate request with a key generated on the token"
nss "$work/request.txt" certutil -R -d "$db" -h "$label" -f "$work/pin.txt" -z "$work/noise" \
  -s "CN=kcwrap NSS test" -k rsa -g 2048 -a -o "$work/request.pem"
openssl req -in "$work/request.pem" -noout -verify -subject >"$work/verify.txt" 2>&1 || true
cat "$work/verify.txt"
expect "$work/verify.txt" 'verify OK|Certificate request self-signature verify OK' "the request's signature does not verify"
expect "$work/verify.txt" 'CN *= *kcwrap NSS test' "the request has another subject"
# The key is on the token, not in NSS's own database: SoftHSM2 itself lists it.
run "$work/softhsm-objects.txt" pkcs11-tool --module "$softhsm" --login --pin "$pin" --list-objects --type privkey
expect "$work/softhsm-objects.txt" 'Private Key Object; RSA' "the request's key is not on the token"

step "certutil -K lists that key through the wrapper"
nss "$work/keys.txt" certutil -K -d "$db" -h "$label" -f "$work/pin.txt"
expect "$work/keys.txt" '<[ 0-9]+> rsa +[0-9a-f]{40}' "certutil -K lists no RSA key"
key_id=$(awk '/ID:/ { print $2; exit }' "$work/softhsm-objects.txt")
expect "$work/keys.txt" "rsa +$key_id" "certutil -K does not list the token's key $key_id"

step "the module removed again"
nss "$work/delete.txt" modutil -dbdir "$db" -force -delete kcwrap
expect "$work/delete.txt" 'Module "kcwrap" deleted from database' "modutil did not delete the module"
nss "$work/after.txt" modutil -dbdir "$db" -list
expect_not "$work/after.txt" 'kcwrap' "the module is still in the database"

echo
echo "passed"

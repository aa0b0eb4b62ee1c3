#!/usr/bin/env bash
# OpenSC's pkcs11-tool through the wrapper to a SoftHSM2 token: its own tests, RSA 2048 and EC
# P-256 key pairs, signatures checked by OpenSSL, decryption, random bytes, digests, fork.
source "$(dirname "$0")/lib.sh"

tool() { pkcs11-tool --module "$wrapper" "$@"; }
user() { tool --login --pin "$pin" "$@"; }

step "the wrapper's library description and PIN lengths"
run "$work/info.txt" tool --show-info
expect "$work/info.txt" 'Kelvora Cryptoki Wrapper' "the library description is not the wrapper's"
run "$work/slots.txt" tool --list-slots
expect "$work/slots.txt" "token label +: $label" "the token is not listed"
# SoftHSM2 itself reports 4 to 255.
expect "$work/slots.txt" 'pin min/max *: *0/8' "the PIN lengths are not 0 to 8"

step "key pairs: RSA 2048 and EC P-256"
run "$work/rsa.txt" user --keypairgen --key-type rsa:2048 --id 01 --label rsa-key
expect "$work/rsa.txt" '^Key pair generated' "no RSA key pair"
expect "$work/rsa.txt" 'RSA 2048 bits' "the RSA key is not 2048 bits"
run "$work/ec.txt" user --keypairgen --key-type EC:prime256v1 --id 02 --label ec-key
expect "$work/ec.txt" '^Key pair generated' "no EC key pair"
expect "$work/ec.txt" 'EC_POINT 256 bits' "the EC key is not on a 256-bit curve"
run "$work/objects.txt" user --list-objects
for what in 'Private Key Object; RSA' 'Public Key Object; RSA 2048 bits' 'Private Key Object; EC' 'Public Key Object; EC  EC_POINT 256 bits'; do
  expect "$work/objects.txt" "$what" "the token does not list: $what"
done

step "pkcs11-tool's own tests, RSA and EC"
# Each runs through the wrapper and through SoftHSM2 directly, on the same token, and the wrapper
# must come to the same verdict. Some of pkcs11-tool 0.23's tests fail on SoftHSM2 2.6 itself
# (--test: OAEP with a label; --test-ec: ECDSA-SHA1, which SoftHSM2 lacks); what comes before
# that failure must then have worked through the wrapper.
verdict() {
  local module=$1 out=$2 status=0; shift 2
  pkcs11-tool --module "$module" --login --pin "$pin" "$@" >"$out" 2>&1 || status=$?
  echo "status $status; $(grep -E '^(No errors|[0-9]+ errors|error: .*)$' "$out" | tail -n 1)"
}
same_verdict() {
  local name=$1 direct wrapped; shift
  direct=$(verdict "$softhsm" "$work/$name-direct.txt" "$@")
  wrapped=$(verdict "$wrapper" "$work/$name.txt" "$@")
  grep -v -- '-- mechanism can.t be used' "$work/$name.txt"
  echo "pkcs11-tool $*: through the wrapper: $wrapped; SoftHSM2 directly: $direct"
  [ "$wrapped" = "$direct" ] || fail "pkcs11-tool $*: the wrapper gives '$wrapped', SoftHSM2 '$direct'"
}
same_verdict test --test
expect "$work/test.txt" 'all [0-9]+ digest functions seem to work' "digests failed in --test"
expect "$work/test.txt" 'C_SeedRandom\(\) and C_GenerateRandom\(\):' "--test did not reach the random tests"
expect "$work/test.txt" 'testing key [0-9] \(rsa-key\)' "--test did not test the RSA key"
expect "$work/test.txt" 'RSA-X-509: OK' "--test did not verify with the RSA key"
expect "$work/test.txt" 'RSA-PKCS: OK' "--test did not decrypt with the RSA key"
same_verdict test-ec --session-rw --test-ec --id 03 --key-type EC:secp256r1
expect "$work/test-ec.txt" '^Key pair generated' "--test-ec made no key pair"
expect "$work/test-ec.txt" 'EC_POINT 256 bits' "--test-ec made no P-256 key"
expect "$work/test-ec.txt" 'Doing a signature' "--test-ec did not reach its signature"

step "signatures made on the token, verified by the token and by OpenSSL"
head -c 4000 /dev/urandom >"$work/data"
run "$work/rsa-pub.txt" tool --read-object --type pubkey --id 01 -o "$work/rsa-pub.der"
run "$work/ec-pub.txt" tool --read-object --type pubkey --id 02 -o "$work/ec-pub.der"
run "$work/s1.txt" user --sign --id 01 -m SHA256-RSA-PKCS -i "$work/data" -o "$work/rsa.sig"
run "$work/v1.txt" tool --verify --id 01 -m SHA256-RSA-PKCS -i "$work/data" --signature-file "$work/rsa.sig"
expect "$work/v1.txt" 'Signature is valid' "the token does not accept its RSA signature"
openssl dgst -sha256 -keyform DER -verify "$work/rsa-pub.der" -signature "$work/rsa.sig" "$work/data" >"$work/v2.txt" 2>&1 || true
expect "$work/v2.txt" '^Verified OK' "OpenSSL does not accept the token's RSA signature"
# SoftHSM2 signs ECDSA over a digest made outside (it has no ECDSA-SHA256).
openssl dgst -sha256 -binary -out "$work/data.sha256" "$work/data"
run "$work/s2.txt" user --sign --id 02 -m ECDSA --signature-format openssl -i "$work/data.sha256" -o "$work/ec.sig"
openssl pkeyutl -verify -pubin -keyform DER -inkey "$work/ec-pub.der" -sigfile "$work/ec.sig" \
  -in "$work/data.sha256" >"$work/v3.txt" 2>&1 || true
expect "$work/v3.txt" 'Signature Verified Successfully' "OpenSSL does not accept the token's ECDSA signature"
printf 'X' | dd of="$work/data" bs=1 seek=10 conv=notrunc 2>/dev/null
tool --verify --id 01 -m SHA256-RSA-PKCS -i "$work/data" --signature-file "$work/rsa.sig" >"$work/v4.txt" 2>&1 || true
expect_not "$work/v4.txt" 'Signature is valid' "a signature over other data is accepted"

step "decryption on the token of what OpenSSL encrypted to its public key"
printf 'kcwrap decryption check %s' "$RANDOM$RANDOM" >"$work/plain"
openssl pkeyutl -encrypt -pubin -keyform DER -inkey "$work/rsa-pub.der" -pkeyopt rsa_padding_mode:pkcs1 \
  -in "$work/plain" -out "$work/cipher" || fail "OpenSSL could not encrypt"
run "$work/d.txt" user --decrypt --id 01 -m RSA-PKCS -i "$work/cipher" -o "$work/decrypted"
cmp "$work/plain" "$work/decrypted" || fail "the decrypted text differs from the plain text"
echo "decrypted: $(cat "$work/decrypted")"

step "random bytes"
run "$work/r.txt" tool --generate-random 64 -o "$work/random1"
tool --generate-random 64 -o "$work/random2" >/dev/null 2>&1
[ "$(stat -c %s "$work/random1")" = 64 ] || fail "C_GenerateRandom did not give 64 bytes"
cmp -s "$work/random1" "$work/random2" && fail "two draws of random bytes are equal"
echo "64 random bytes, two draws differ"

step "digests, compared with coreutils"
for algorithm in SHA-1:sha1sum SHA256:sha256sum SHA384:sha384sum SHA512:sha512sum; do
  mechanism=${algorithm%%:*} checker=${algorithm#*:}
  run "$work/h.txt" tool --hash -m "$mechanism" -i "$work/data" -o "$work/digest"
  token_digest=$(od -An -v -tx1 "$work/digest" | tr -d ' \n')
  expected=$($checker "$work/data" | cut -d' ' -f1)
  [ "$token_digest" = "$expected" ] || fail "$mechanism: the token gives $token_digest, $checker $expected"
  echo "$mechanism: $token_digest"
done

step "C_Initialize in a forked child"
# The child inherits the loaded wrapper, whose C_Initialize answers CKR_OK once the token module is
# initialised; pkcs11-tool reports any other answer and exits non-zero.
run "$work/fork.txt" tool --test-fork
expect "$work/fork.txt" 'Calling C_Initialize in forked child process' "the child did not call C_Initialize"
expect_not "$work/fork.txt" 'C_Initialize in child|exited with status' "the child's C_Initialize failed"

echo
echo "passed"

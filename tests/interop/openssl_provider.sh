#!/usr/bin/env bash
# OpenSSL 3 with its PKCS #11 provider, through the wrapper and with SoftHSM2 directly, scene by
# scene on the same token: key listings without and with the PIN, public-key export, RSA PKCS #1
# v1.5 and PSS and ECDSA signatures (verified by OpenSSL and on the token), RSA decryption,
# self-signed certificates made with token keys, TLS 1.3 with the server key on the token, and a
# certificate written as private. One table shows every scene's outcome both ways.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/../../tools/lib/pkcs11_provider.sh"

# The provider's folder: given by tools/test.sh, which fetches the package once for every build;
# otherwise the system's, or the package unpacked into this build's cache folder.
if [ -n "${KCWRAP_PROVIDER_MODULES:-}" ]; then
  kc_provider_modules=$KCWRAP_PROVIDER_MODULES
else
  kc_pkcs11_provider "${KCWRAP_PROVIDER_CACHE:?KCWRAP_PROVIDER_CACHE names the folder for the provider}" ||
    fail "OpenSSL's PKCS #11 provider (Debian's pkcs11-provider) could not be had"
fi
[ -f "$kc_provider_modules/pkcs11.so" ] || fail "no pkcs11.so in $kc_provider_modules"
export OPENSSL_MODULES=$kc_provider_modules

token="pkcs11:token=$label"
direct() { pkcs11-tool --module "$softhsm" "$@"; }
direct --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 01 --label rsa-key >/dev/null
direct --login --pin "$pin" --keypairgen --key-type EC:prime256v1 --id 02 --label ec-key >/dev/null
direct --read-object --type pubkey --id 01 -o "$work/rsa-pub.der" >/dev/null
direct --read-object --type pubkey --id 02 -o "$work/ec-pub.der" >/dev/null
openssl pkey -pubin -inform DER -in "$work/rsa-pub.der" -out "$work/rsa-pub.pem"
openssl pkey -pubin -inform DER -in "$work/ec-pub.der" -out "$work/ec-pub.pem"
head -c 3000 /dev/urandom >"$work/data"

# The PIN is read from a file only its owner can read, which the configuration names through
# the environment: the configuration itself holds no secret.
printf '%s\n' "$pin" >"$work/pin.txt"
chmod 600 "$work/pin.txt"
export KCWRAP_PIN_FILE="$work/pin.txt"
# provider_config FILE MODULE [PIN_LINE]
provider_config() {
  cat >"$1" <<CONF
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
pkcs11 = pkcs11_sect
[default_sect]
activate = 1
[pkcs11_sect]
module = $OPENSSL_MODULES/pkcs11.so
pkcs11-module-path = $2
${3:-}
# SoftHSM2 2.6.1 crashes (SIGSEGV) at the process's exit when the provider finalises it and
# closes its sessions, directly as through the wrapper; the provider's quirk leaves it
# initialised at exit instead.
pkcs11-module-quirks = no-deinit
activate = 1
CONF
}
for mode in kcwrap direct; do
  module=$wrapper
  [ "$mode" = direct ] && module=$softhsm
  mkdir -p "$work/$mode"
  provider_config "$work/$mode/pin.cnf" "$module" 'pkcs11-module-token-pin = file:$ENV::KCWRAP_PIN_FILE'
  provider_config "$work/$mode/nopin.cnf" "$module"
done

# Each scene runs in a subshell with $mode (kcwrap or direct), $module, $out (a folder of its own)
# and OPENSSL_CONF (the configuration with the PIN) set, and prints its outcome as its last line.
with_pin() { OPENSSL_CONF="$work/$mode/pin.cnf" "$@" </dev/null; }
without_pin() { OPENSSL_CONF="$work/$mode/nopin.cnf" "$@" </dev/null; }
on_token() { pkcs11-tool --module "$module" "$@"; }

scene_keys_without_pin() {
  run "$out/private.txt" without_pin openssl storeutl -keys "$token"
  expect "$out/private.txt" '^Total found: 0$' "private keys are listed without the PIN"
  run "$out/public.txt" without_pin openssl storeutl -text "$token;type=public"
  expect "$out/public.txt" '^Total found: 2$' "the two public keys are not listed"
  echo "2 public keys, no private key"
}

scene_keys_with_pin() {
  run "$out/keys.txt" with_pin openssl storeutl -keys -text "$token"
  expect "$out/keys.txt" '^Total found: 2$' "the two private keys are not listed"
  expect "$out/keys.txt" 'PKCS11 RSA Private Key \(2048 bits\)' "the RSA private key is not listed"
  expect "$out/keys.txt" 'PKCS11 EC Private Key \(256 bits\)' "the EC private key is not listed"
  expect "$out/keys.txt" "^URI pkcs11:.*token=$label;id=%01;object=rsa-key;type=private" "no URI of the RSA key"
  # The PIN from a file that the URI names, with no PIN in the configuration.
  run "$out/uri.txt" without_pin openssl storeutl -keys "$token?pin-source=file:$work/pin.txt"
  expect "$out/uri.txt" '^Total found: 2$' "the two private keys are not listed with the PIN file of the URI"
  echo "2 private keys"
}

scene_public_key_export() {
  local key
  for key in rsa ec; do
    run "$out/$key.txt" with_pin openssl pkey -pubin -in "$token;object=$key-key;type=public" -out "$out/$key.pem"
    cmp -s "$out/$key.pem" "$work/$key-pub.pem" || fail "the $key public key differs from the token's"
  done
  echo "RSA and EC, as on the token"
}

# sign KEY MECHANISM [openssl -sigopt options...]: signs with the token's private key, verifies
# with OpenSSL's default provider and with the token's public key.
sign() {
  local key=$1 mechanism=$2; shift 2
  run "$out/sign.txt" with_pin openssl dgst -sha256 -sign "$token;object=$key-key;type=private" "$@" \
    -out "$out/signature" "$work/data"
  run "$out/verify.txt" openssl dgst -sha256 -verify "$work/$key-pub.pem" "$@" -signature "$out/signature" "$work/data"
  expect "$out/verify.txt" '^Verified OK$' "OpenSSL does not verify the signature"
  # SoftHSM2 2.6 has ECDSA on a digest only: the token verifies the data's SHA-256 there.
  local id=01 input="$work/data" format=()
  if [ "$key" = ec ]; then
    id=02 input="$out/data.sha256" format=(--signature-format openssl)
    openssl dgst -sha256 -binary -out "$input" "$work/data"
  fi
  run "$out/token-verify.txt" on_token --verify --mechanism "$mechanism" --id "$id" \
    --input-file "$input" --signature-file "$out/signature" "${format[@]}"
  expect "$out/token-verify.txt" '^Signature is valid$' "the token does not verify the signature"
  echo "verified by OpenSSL and on the token"
}
scene_rsa_pkcs1_signature() { sign rsa SHA256-RSA-PKCS; }
scene_rsa_pss_signature() { sign rsa SHA256-RSA-PKCS-PSS -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32; }
scene_ecdsa_signature() { sign ec ECDSA; }

# PKCS #1 v1.5 padding: SoftHSM2 2.6.1 refuses the provider's OAEP parameters
# (CKR_ARGUMENTS_BAD from C_DecryptInit), directly as through the wrapper.
scene_rsa_decryption() {
  head -c 100 /dev/urandom >"$out/secret"
  openssl pkeyutl -encrypt -pubin -inkey "$work/rsa-pub.pem" -in "$out/secret" -out "$out/secret.enc"
  run "$out/decrypt.txt" with_pin openssl pkeyutl -decrypt -inkey "$token;object=rsa-key;type=private" \
    -in "$out/secret.enc" -out "$out/plain"
  cmp -s "$out/secret" "$out/plain" || fail "the decrypted text differs"
  echo "PKCS #1 v1.5, the text as it was"
}

# self_signed KEY FILE: a self-signed certificate for localhost made with the token's key.
self_signed() {
  run "$out/req-$1.txt" with_pin openssl req -x509 -new -days 2 -key "$token;object=$1-key;type=private" \
    -subj "/CN=localhost" -addext basicConstraints=critical,CA:TRUE -out "$2"
}
certificate() {
  self_signed "$1" "$out/cert.pem"
  run "$out/verify.txt" openssl verify -check_ss_sig -CAfile "$out/cert.pem" "$out/cert.pem"
  expect "$out/verify.txt" ': OK$' "the certificate's own signature does not verify"
  openssl x509 -in "$out/cert.pem" -noout -pubkey >"$out/cert-pub.pem"
  cmp -s "$out/cert-pub.pem" "$work/$1-pub.pem" || fail "the certificate carries another key than the token's"
  echo "self-signature verifies, the token's key"
}
scene_req_x509_rsa() { certificate rsa; }
scene_req_x509_ec() { certificate ec; }

# handshake KEY SIGNATURE_TYPE: TLS 1.3 on 127.0.0.1, s_server's key on the token.
handshake() {
  self_signed "$1" "$out/server.pem"
  # The server binds a port of the system's choosing and names it on its ACCEPT line; the wait
  # ends with that line or with the server, which the timeout ends. -rev answers each line
  # reversed and closes at the line CLOSE.
  OPENSSL_CONF="$work/$mode/pin.cnf" background timeout 30 openssl s_server -accept 127.0.0.1:0 -tls1_3 -naccept 1 -rev \
    -cert "$out/server.pem" -key "$token;object=$1-key;type=private" >"$out/server.txt" 2>&1 </dev/null
  local server=$! accepting='^ACCEPT 127\.0\.0\.1:[0-9]+$' port
  while ! grep -Eq "$accepting" "$out/server.txt" && kill -0 "$server" 2>/dev/null; do sleep 0.05; done
  expect "$out/server.txt" "$accepting" "s_server did not start"
  port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out/server.txt" | head -n 1)
  printf "kcwrap over TLS\nCLOSE\n" | timeout 30 openssl s_client -connect "127.0.0.1:$port" -tls1_3 \
    -CAfile "$out/server.pem" -verify_return_error -verify_hostname localhost -ign_eof >"$out/client.txt" 2>&1 || true
  wait "$server" || true
  expect "$out/client.txt" '^New, TLSv1\.3, Cipher is' "the handshake did not use TLS 1.3"
  expect "$out/client.txt" 'Verify return code: 0 \(ok\)' "the client does not accept the server's certificate"
  expect "$out/client.txt" "Peer signature type: $2\$" "the server did not sign with its $1 key"
  expect "$out/client.txt" '^SLT revo parwck$' "the client did not get the server's answer"
  echo "TLS 1.3, $2"
}
scene_tls13_rsa_server_key() { handshake rsa RSA-PSS; }
scene_tls13_ec_server_key() { handshake ec ECDSA; }

# Written with CKA_PRIVATE true (by p11tool: pkcs11-tool 0.23 writes every certificate public);
# then looked for without the PIN, by the provider on the module that wrote it, and by SoftHSM2
# directly.
scene_certificate_written_private() {
  local name="private-cert-$mode"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$name" \
    -keyout "$out/key.pem" -out "$out/cert.pem" 2>/dev/null
  GNUTLS_PIN=$pin run "$out/write.txt" p11tool --provider "$module" --login --write --mark-private \
    --load-certificate "$out/cert.pem" --label "$name" "$token"
  run "$out/found.txt" without_pin openssl storeutl -certs "$token;object=$name"
  run "$out/public.txt" direct --list-objects --type cert
  if grep -Eq "label: +$name\$" "$out/public.txt"; then
    expect "$out/found.txt" '^Total found: 1$' "a public certificate that the provider does not find without the PIN"
    echo "stored public"
  else
    expect "$out/found.txt" '^Total found: 0$' "a private certificate that the provider finds without the PIN"
    echo "stored private"
  fi
}

# scene | outcome through the wrapper | outcome with SoftHSM2 directly
scenes=(
  "keys_without_pin|2 public keys, no private key|2 public keys, no private key"
  "keys_with_pin|2 private keys|2 private keys"
  "public_key_export|RSA and EC, as on the token|RSA and EC, as on the token"
  "rsa_pkcs1_signature|verified by OpenSSL and on the token|verified by OpenSSL and on the token"
  "rsa_pss_signature|verified by OpenSSL and on the token|verified by OpenSSL and on the token"
  "ecdsa_signature|verified by OpenSSL and on the token|verified by OpenSSL and on the token"
  "rsa_decryption|PKCS #1 v1.5, the text as it was|PKCS #1 v1.5, the text as it was"
  "req_x509_rsa|self-signature verifies, the token's key|self-signature verifies, the token's key"
  "req_x509_ec|self-signature verifies, the token's key|self-signature verifies, the token's key"
  "tls13_rsa_server_key|TLS 1.3, RSA-PSS|TLS 1.3, RSA-PSS"
  "tls13_ec_server_key|TLS 1.3, ECDSA|TLS 1.3, ECDSA"
  # The wrapper stores every certificate public, so that hosts find it before a login.
  "certificate_written_private|stored public|stored private"
)
scene_mode() {
  module=$wrapper
  [ "$1" = direct ] && module=$softhsm
  return 0
}
run_scenes
scene_table "OpenSSL 3's PKCS #11 provider, through the wrapper and directly" \
  28,40 "through the wrapper" "SoftHSM2 directly"
scenes_passed

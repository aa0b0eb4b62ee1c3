#!/usr/bin/env bash
# curl with OpenSSL 3's PKCS #11 provider, through the wrapper and with SoftHSM2 directly, in a
# network namespace with only loopback: a TLS server on 127.0.0.1 (openssl s_server) that requires
# a client certificate, and curl logging in with the certificate and key on the token, named by
# pkcs11: URIs. TLS 1.3 and 1.2; the page the server answers with shows the certificate it got,
# which must be the token's; a wrong PIN and a key that is not the certificate's must fail.
source "$(dirname "$0")/loopback.sh"
kc_interop_packages curl openssl softhsm2 opensc iproute2
# The provider's folder: given by tools/test.sh, which fetches the package once for every build;
# otherwise the system's, or the package unpacked into this build's cache folder. Found before
# the namespace is entered, since a fetch needs the network.
if [ -z "${KCWRAP_PROVIDER_MODULES:-}" ]; then
  source "$(dirname "$0")/../../tools/lib/pkcs11_provider.sh"
  cache=${KCWRAP_PROVIDER_CACHE:?KCWRAP_PROVIDER_CACHE names the folder for the provider}
  mkdir -p "$cache"
  # One fetch at a time into the cache folder, should another test want it too.
  exec 9>"$cache.lock"
  flock -w 300 9 && kc_pkcs11_provider "$cache" ||
    { echo "SKIPPED: OpenSSL's PKCS #11 provider (Debian's pkcs11-provider) could not be had"; exit 77; }
  exec 9>&-
  export KCWRAP_PROVIDER_MODULES=$kc_provider_modules
fi
kc_loopback_namespace "$@"
source "$(dirname "$0")/lib.sh"
[ -f "$KCWRAP_PROVIDER_MODULES/pkcs11.so" ] || fail "no pkcs11.so in $KCWRAP_PROVIDER_MODULES"
export OPENSSL_MODULES=$KCWRAP_PROVIDER_MODULES

step "a CA, the server's certificate, and the client's key and certificate on the token"
pki="$work/pki"
mkdir -p "$pki"
{
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 2 \
    -subj "/O=kcwrap tests/CN=kcwrap curl CA" -addext basicConstraints=critical,CA:TRUE
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/server.key" \
    -out "$pki/server.pem" -days 2 -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -subj "/CN=127.0.0.1" \
    -addext subjectAltName=IP:127.0.0.1 -addext extendedKeyUsage=serverAuth
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/client.key" -out "$pki/client.pem" -days 2 \
    -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -subj "/O=kcwrap tests/CN=curl client on the token" \
    -addext extendedKeyUsage=clientAuth -addext keyUsage=critical,digitalSignature
  openssl rsa -in "$pki/client.key" -traditional -outform DER -out "$pki/client.rsa.der"
  openssl x509 -in "$pki/client.pem" -outform DER -out "$pki/client.der"
  # Another key, whose public half is not the certificate's.
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$pki/other.key"
  openssl rsa -in "$pki/other.key" -traditional -outform DER -out "$pki/other.rsa.der"
} >"$work/pki.txt" 2>&1 || { cat "$work/pki.txt"; fail "the certificates could not be made"; }
direct() { pkcs11-tool --module "$softhsm" --login --pin "$pin" "$@" >>"$work/token.txt" 2>&1 ||
  { cat "$work/token.txt"; fail "pkcs11-tool could not write the token: $*"; }; }
direct --write-object "$pki/client.rsa.der" --type privkey --id 01 --label client
direct --write-object "$pki/client.der" --type cert --id 01 --label client
direct --write-object "$pki/other.rsa.der" --type privkey --id 02 --label other
token_fingerprint=$(openssl x509 -in "$pki/client.pem" -noout -fingerprint -sha256)

printf '%s\n' "$pin" >"$work/pin.txt"
printf '%s\n' 999999 >"$work/wrong-pin.txt"
chmod 600 "$work/pin.txt" "$work/wrong-pin.txt"
# provider_config FILE MODULE PIN_FILE: the provider with MODULE as its token library. With
# encode-provider-uri-to-pem, a key that OpenSSL writes out is written as its pkcs11: URI in a PEM
# block, which the provider reads back as the key on the token, wherever OpenSSL reads a key file.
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
pkcs11-module-token-pin = file:$3
pkcs11-module-encode-provider-uri-to-pem = true
pkcs11-module-quirks = no-deinit
activate = 1
CONF
}
uri="pkcs11:token=$label"
for mode in kcwrap direct; do
  module=$wrapper
  [ "$mode" = direct ] && module=$softhsm
  mkdir -p "$work/$mode"
  provider_config "$work/$mode/openssl.cnf" "$module" "$work/pin.txt"
  provider_config "$work/$mode/wrong-pin.cnf" "$module" "$work/wrong-pin.txt"
  # curl takes files: the key's URI in PEM, and the certificate read from the token. (curl 7.88
  # hands a pkcs11: URI on its command line to OpenSSL's engine interface, not to the provider.)
  export OPENSSL_CONF="$work/$mode/openssl.cnf"
  run "$work/$mode/cert.txt" openssl storeutl -certs -out "$work/$mode/cert.store" "$uri;object=client;type=cert"
  openssl x509 -in "$work/$mode/cert.store" -out "$work/$mode/cert.pem"
  run "$work/$mode/key.txt" openssl pkey -in "$uri;object=client;type=private" -out "$work/$mode/key.pem"
  run "$work/$mode/other.txt" openssl pkey -in "$uri;object=other;type=private" -out "$work/$mode/other.pem"
  expect "$work/$mode/key.pem" '^-----BEGIN PKCS#11 PROVIDER URI-----$' "the key was not written as its URI"
  unset OPENSSL_CONF
  [ "$(openssl x509 -in "$work/$mode/cert.pem" -noout -fingerprint -sha256)" = "$token_fingerprint" ] ||
    fail "$mode: the certificate read through the provider is not the token's"
done

# login CONFIG KEY_FILE CURL_OPTIONS...: a TLS server that requires a certificate from the CA and
# answers one request with a page that shows the session and the client's certificate (s_server
# -www), on a port of the system's choosing; curl asks for the page with the token's certificate and
# KEY_FILE. Prints the outcome a user sees: the protocol and the certificate's subject and whether
# it is the token's, or curl's error.
login() {
  local config=$1 key=$2; shift 2
  background timeout 30 openssl s_server -accept 127.0.0.1:0 -naccept 1 -www -Verify 1 \
    -CAfile "$pki/ca.pem" -cert "$pki/server.pem" -key "$pki/server.key" >"$out/server.txt" 2>&1 </dev/null
  local server=$! accepting='^ACCEPT 127\.0\.0\.1:[0-9]+$' port
  while ! grep -Eq "$accepting" "$out/server.txt" && kill -0 "$server" 2>/dev/null; do sleep 0.05; done
  expect "$out/server.txt" "$accepting" "s_server did not start"
  port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out/server.txt" | head -n 1)
  local status=0
  OPENSSL_CONF=$config timeout 30 curl -sS --cacert "$pki/ca.pem" --cert "$work/$mode/cert.pem" --key "$key" \
    "$@" -o "$out/page.txt" "https://127.0.0.1:$port/" </dev/null >"$out/curl.txt" 2>&1 || status=$?
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  cat "$out/curl.txt"
  if [ "$status" != 0 ]; then
    [ ! -s "$out/page.txt" ] || fail "curl failed ($status) but got a page"
    # curl's message without the file's name; whether the PIN was asked for on the terminal (the
    # provider's fallback when the token refuses the PIN it was given); whether the server got a
    # certificate.
    local message asked="" seen="no certificate reached the server"
    message=$(sed -n 's/^curl: ([0-9]*) \([^:[]*\).*/\1/p' "$out/curl.txt" | head -n 1 | sed 's/ *$//')
    grep -q 'Enter PIN for PKCS#11 Token' "$out/curl.txt" && asked=", the PIN asked for again"
    grep -q '^depth=0 ' "$out/server.txt" && seen="the server saw a certificate"
    echo "curl: ($status) $message$asked, $seen"
    return 0
  fi
  local protocol subject seen
  protocol=$(sed -n 's/^ *Protocol *: *//p' "$out/page.txt" | head -n 1)
  subject=$(sed -n '/^Client certificate/,$s/^ *Subject: *//p' "$out/page.txt" | head -n 1)
  [ -n "$subject" ] || { cat "$out/page.txt"; fail "the server's page shows no client certificate"; }
  sed -n '/^-----BEGIN CERTIFICATE-----$/,/^-----END CERTIFICATE-----$/p' "$out/page.txt" >"$out/seen.pem"
  seen=$(openssl x509 -in "$out/seen.pem" -noout -fingerprint -sha256)
  local whose="another certificate"
  [ "$seen" = "$token_fingerprint" ] && whose="the token's certificate"
  echo "$protocol, $subject, $whose"
}

scene_tls13() { login "$work/$mode/openssl.cnf" "$work/$mode/key.pem" --tlsv1.3; }
scene_tls12() { login "$work/$mode/openssl.cnf" "$work/$mode/key.pem" --tlsv1.2 --tls-max 1.2; }
scene_wrong_pin() { login "$work/$mode/wrong-pin.cnf" "$work/$mode/key.pem" --tlsv1.3; }
scene_wrong_key() { login "$work/$mode/openssl.cnf" "$work/$mode/other.pem" --tlsv1.3; }

subject="O=kcwrap tests, CN=curl client on the token"
# curl checks the key against the certificate before it connects; the token refuses a wrong PIN.
refused_key="curl: (58) unable to set private key file, no certificate reached the server"
refused_pin="curl: (58) unable to set private key file, the PIN asked for again, no certificate reached the server"
# scene | outcome through the wrapper | outcome with SoftHSM2 directly
scenes=(
  "tls13|TLSv1.3, $subject, the token's certificate|TLSv1.3, $subject, the token's certificate"
  "tls12|TLSv1.2, $subject, the token's certificate|TLSv1.2, $subject, the token's certificate"
  "wrong_pin|$refused_pin|$refused_pin"
  "wrong_key|$refused_key|$refused_key"
)
run_scenes
scene_table "curl with its client certificate and key on the token, through the wrapper and directly" \
  10,72 "through the wrapper" "SoftHSM2 directly"
scenes_passed

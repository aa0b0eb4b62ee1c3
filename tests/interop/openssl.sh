#!/usr/bin/env bash
# OpenSSL 3 with the libp11 engine through the wrapper: a certificate request signed by a token
# key given by its pkcs11: URI, and a TLS 1.3 handshake on 127.0.0.1 whose server key lives on
# the token.
source "$(dirname "$0")/lib.sh"

engine=$(find /usr/lib -path '*engines-3/pkcs11.so' 2>/dev/null | head -n 1 || true)
[ -n "$engine" ] || fail "the libp11 engine (libengine-pkcs11-openssl) is not installed"
export OPENSSL_CONF="$work/openssl.cnf"
cat >"$OPENSSL_CONF" <<CONF
openssl_conf = settings
[settings]
engines = engines
[engines]
pkcs11 = pkcs11_engine
[pkcs11_engine]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $wrapper
init = 0
CONF
uri() { echo "pkcs11:token=$label;object=$1;type=private;pin-value=$pin"; }
key_options() { echo -engine pkcs11 -keyform engine -key "$(uri "$1")"; }

step "key pairs on the token"
for key in rsa:2048:csr-key EC:prime256v1:tls-key; do
  run "$work/gen.txt" pkcs11-tool --module "$wrapper" --login --pin "$pin" --keypairgen \
    --key-type "${key%:*}" --label "${key##*:}" --id "$(printf '%s' "${key##*:}" | od -An -tx1 | tr -d ' \n')"
done
run "$work/csr-pub.txt" pkcs11-tool --module "$wrapper" --read-object --type pubkey --label csr-key -o "$work/csr-pub.der"
openssl pkey -pubin -inform DER -in "$work/csr-pub.der" -out "$work/csr-pub.pem"

step "a certificate request signed by the token's RSA key"
# shellcheck disable=SC2046
run "$work/req.txt" openssl req -new $(key_options csr-key) -subj "/CN=kcwrap OpenSSL test" -out "$work/req.pem"
openssl req -in "$work/req.pem" -noout -verify >"$work/verify.txt" 2>&1 || true
cat "$work/verify.txt"
expect "$work/verify.txt" 'verify OK' "openssl req -verify refuses the request"
openssl req -in "$work/req.pem" -noout -pubkey >"$work/req-pub.pem"
cmp -s "$work/req-pub.pem" "$work/csr-pub.pem" || fail "the request carries another public key than the token's"
echo "the request carries the token key's public key"

step "TLS 1.3 on 127.0.0.1 with the server key on the token"
# shellcheck disable=SC2046
run "$work/cert.txt" openssl req -new -x509 -days 2 $(key_options tls-key) -subj "/CN=localhost" -out "$work/server.pem"
# The server binds a port of the system's choosing and names it on its ACCEPT line: a port picked
# beforehand could be taken by another process before the server binds it. The wait ends with
# that line or with the server (which the timeout ends), however long the start takes.
# -rev: the server answers each line reversed and closes the connection at the line CLOSE (and it
# does not read its input, whose end would stop it).
# shellcheck disable=SC2046
background timeout 60 openssl s_server -accept "127.0.0.1:0" -tls1_3 -naccept 1 -rev -cert "$work/server.pem" \
  $(key_options tls-key) >"$work/server.txt" 2>&1 </dev/null
server=$!
accepting='^ACCEPT 127\.0\.0\.1:[0-9]+$'
while ! grep -Eq "$accepting" "$work/server.txt" && kill -0 "$server" 2>/dev/null; do sleep 0.1; done
expect "$work/server.txt" "$accepting" "s_server did not start"
port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.txt" | head -n 1)
printf "kcwrap over TLS\nCLOSE\n" | timeout 30 openssl s_client -connect "127.0.0.1:$port" -tls1_3 -CAfile "$work/server.pem" \
  -verify_return_error -verify_hostname localhost -ign_eof >"$work/client.txt" 2>&1 || true
wait "$server" || true
grep -E 'Verify return code|Peer signature type|Cipher is|SLT' "$work/client.txt" | sort -u
expect "$work/client.txt" '^New, TLSv1\.3, Cipher is' "the handshake did not use TLS 1.3"
expect "$work/client.txt" 'Verify return code: 0 \(ok\)' "the client does not accept the server's certificate"
expect "$work/client.txt" 'Peer signature type: ECDSA' "the server did not sign with its ECDSA key"
expect "$work/server.txt" 'Protocol version: TLSv1\.3' "the server did not speak TLS 1.3"
expect "$work/client.txt" '^SLT revo parwck$' "the client did not get the server's answer"

echo
echo "passed"

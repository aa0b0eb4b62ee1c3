#!/usr/bin/env bash
# GnuPG 2.2's agent with gnupg-pkcs11-scd as its smart-card daemon, through the wrapper and with
# SoftHSM2 directly, each in a GnuPG home of its own: gpg --card-status, SCD LEARN and the
# certificate it names, PKSIGN of a SHA-256 hash with the PIN from the agent's PIN entry, the
# signature checked by OpenSSL against the token's certificate, and the same after the agent is
# stopped and started again.
source "$(dirname "$0")/loopback.sh"
kc_interop_packages gnupg gpg-agent gnupg-pkcs11-scd openssl softhsm2 opensc iproute2
kc_loopback_namespace "$@"
source "$(dirname "$0")/lib.sh"

# Every agent (and its smart-card daemon) is stopped before the folder goes.
homes=()
stop_agents() {
  local home
  for home in "${homes[@]}"; do GNUPGHOME=$home timeout 10 gpgconf --kill all >/dev/null 2>&1 || true; done
  cleanup
}
trap stop_agents EXIT

step "the client's key and certificate on the token"
key_and_certificate_on_token gnupg "/O=kcwrap tests/CN=gnupg on the token" -addext keyUsage=critical,digitalSignature
token_fingerprint=$(openssl x509 -in "$work/client.pem" -noout -fingerprint -sha256)
head -c 2000 /dev/urandom >"$work/data"
openssl dgst -sha256 -binary -out "$work/data.sha256" "$work/data"
hash_hex=$(od -An -v -tx1 "$work/data.sha256" | tr -d ' \n' | tr a-f A-F)

# A PIN entry that the agent runs for every PIN the daemon asks for: it answers with the token's
# PIN, as a user typing it would, and counts the times it was asked beside the agent's home (the
# agent starts it with its own environment, not the client's).
cat >"$work/pinentry" <<PINENTRY
#!/bin/sh
echo "OK PIN entry of the test"
while read -r command rest; do
  case "\$command" in
    GETPIN) echo asked >>"\$GNUPGHOME/../pinentry.log"; echo "D $pin"; echo OK ;;
    BYE) echo OK; exit 0 ;;
    *) echo OK ;;
  esac
done
PINENTRY
chmod 755 "$work/pinentry"

for mode in kcwrap direct; do
  module=$wrapper
  [ "$mode" = direct ] && module=$softhsm
  home="$work/$mode/gnupg"
  mkdir -p "$home" && chmod 700 "$home"
  homes+=("$home")
  : >"$work/$mode/pinentry.log"
  printf 'scdaemon-program %s\npinentry-program %s\n' "$(command -v gnupg-pkcs11-scd)" "$work/pinentry" >"$home/gpg-agent.conf"
  printf 'providers token\nprovider-token-library %s\n' "$module" >"$home/gnupg-pkcs11-scd.conf"
done

# agent COMMAND...: gpg-connect-agent with the commands, bounded; its output on stdout.
agent() { timeout 30 gpg-connect-agent "$@" /bye </dev/null; }

scene_card_status() {
  run "$out/status.txt" timeout 30 gpg --card-status
  local type id
  type=$(sed -n 's/^Application type \.*: *//p' "$out/status.txt")
  id=$(sed -n 's/^Application ID \.*: *//p' "$out/status.txt")
  [ -n "$id" ] || fail "no application ID"
  echo "$id" >"$out/../application-id"
  echo "$type card"
}

# learn: SCD LEARN; the key's grip, subject and the certificate's id; the certificate read back by
# that id must be the token's. Sets $key_id (the key pair's id for PKSIGN).
learn() {
  run "$out/learn.txt" agent 'SCD LEARN'
  expect "$out/learn.txt" '^OK$' "SCD LEARN failed"
  local serial grip subject cert_id
  serial=$(sed -n 's/^S SERIALNO //p' "$out/learn.txt")
  [ "$serial" = "$(cat "$out/../application-id")" ] || fail "SCD LEARN's serial number is not the card's application ID"
  read -r grip subject < <(sed -n 's/^S KEY-FRIEDNLY //p' "$out/learn.txt")
  cert_id=$(sed -n 's/^S CERTINFO 101 //p' "$out/learn.txt")
  key_id=$(sed -n "s/^S KEYPAIRINFO $grip //p" "$out/learn.txt")
  [ -n "$cert_id" ] && [ -n "$key_id" ] || fail "SCD LEARN names no certificate or no key pair for key $grip"
  run "$out/readcert.txt" agent "/datafile $out/cert.der" "SCD READCERT $cert_id"
  [ "$(openssl x509 -inform DER -in "$out/cert.der" -noout -fingerprint -sha256)" = "$token_fingerprint" ] ||
    fail "the certificate that SCD LEARN names is not the token's"
  learned="key $subject, the token's certificate $cert_id"
}

# sign: PKSIGN of the data's SHA-256 through the agent; OpenSSL checks the signature (PKCS #1 v1.5
# over the digest) with the certificate's key.
sign() {
  rm -f "$out/signature"
  local asked_before
  asked_before=$(wc -l <"$GNUPGHOME/../pinentry.log")
  run "$out/sign.txt" agent "SCD SETDATA $hash_hex" "/datafile $out/signature" \
    "SCD PKSIGN --hash=sha256 $key_id"
  expect_not "$out/sign.txt" '^ERR' "PKSIGN failed"
  [ -s "$out/signature" ] || fail "PKSIGN gave no signature"
  run "$out/verify.txt" openssl pkeyutl -verify -pubin -inkey "$work/client-pub.pem" -pkeyopt digest:sha256 \
    -in "$work/data.sha256" -sigfile "$out/signature"
  expect "$out/verify.txt" '^Signature Verified Successfully$' "OpenSSL does not verify the signature"
  signed="the signature verifies with the token's certificate, PIN asked $(($(wc -l <"$GNUPGHOME/../pinentry.log") - asked_before)) times"
}

scene_learn() { learn; echo "$learned"; }
scene_pksign() { learn; sign; echo "$signed"; }
scene_agent_restart() {
  run "$out/kill.txt" timeout 30 gpgconf --kill gpg-agent
  # The agent ends a moment after it has answered.
  local i
  for i in $(seq 100); do
    # It says so, whatever its exit status.
    timeout 10 gpg-connect-agent --no-autostart /bye </dev/null >"$out/gone.txt" 2>&1 || true
    grep -q 'no gpg-agent running' "$out/gone.txt" && break
    sleep 0.1
  done
  expect "$out/gone.txt" 'no gpg-agent running' "the agent still answers after it was stopped"
  learn
  sign
  echo "restarted: $signed"
}

grip_subject="key /O=kcwrap tests/CN=gnupg on the token on $label"
# scene | outcome (through the wrapper and with SoftHSM2 directly alike)
scenes=(
  "card_status|OpenPGP card"
  "learn|$grip_subject, the token's certificate SoftHSM\\x20project/SoftHSM\\x20v2/SERIAL/$label/01"
  "pksign|the signature verifies with the token's certificate, PIN asked 1 times"
  "agent_restart|restarted: the signature verifies with the token's certificate, PIN asked 1 times"
)
scene_mode() { export GNUPGHOME="$work/$1/gnupg"; }
# The token's serial number is SoftHSM2's choice.
scene_outcome() { sed -E 's|(SoftHSM\\x20v2/)[0-9a-f]+/|\1SERIAL/|' <<<"$1"; }
run_scenes
# The card's application ID comes from the token: the same card both ways.
[ "$(cat "$work/kcwrap/application-id")" = "$(cat "$work/direct/application-id")" ] ||
  { failures=$((failures + 1)); echo "--- the application IDs differ: $(cat "$work"/*/application-id | paste -sd ' ')"; }

scene_table "GnuPG's agent with gnupg-pkcs11-scd, through the wrapper and directly" \
  14,70 "through the wrapper" "SoftHSM2 directly"
scenes_passed

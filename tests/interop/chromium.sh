#!/usr/bin/env bash
# Chromium, headless, logs in to a site with a client certificate whose key is on the token,
# through the wrapper and with SoftHSM2 directly. Headless Chromium cannot ask for a PIN, so the
# key is one that the token lets be used without a login, and the module is added as one whose
# certificates can be read without a login. The NSS database is the one Chromium reads on Linux,
# ~/.pki/nssdb, in a throwaway home folder; the new profile's preferences choose the certificate
# for the site without asking.
source "$(dirname "$0")/browsers.sh"

subject="O=kcwrap tests, CN=kcwrap Chromium user"
make_pki "/O=kcwrap tests/CN=kcwrap Chromium user"

step "the client's key pair (usable without a login) and certificate on the token"
run "$work/import.txt" "$python" "$helper" login-free-key-pair "$softhsm" "$label" "$pin" \
  "$work/pki/client.rsa.der" 02
run "$work/import.txt" pkcs11-tool --module "$softhsm" --login --pin "$pin" \
  --write-object "$work/pki/client.der" --type cert --id 02 --label client
run "$work/objects.txt" pkcs11-tool --module "$softhsm" --list-objects
expect "$work/objects.txt" 'Private Key Object; RSA' "the client's key is not seen without a login"
expect "$work/objects.txt" 'kcwrap Chromium user' "the client's certificate is not on the token"

start_site

# chromium_scene MODULE LIBRARY SHOT: a fresh home folder and profile, then the page.
chromium_scene() {
  local module=$1 library=$2 shot=$3
  local home="$work/chromium-$module"
  new_nssdb "$home/.pki/nssdb" "$module" "$library" -mechanisms FRIENDLY
  mkdir -p "$home/profile/Default"
  cat >"$home/profile/Default/Preferences" <<PREFS
{"profile": {"content_settings": {"exceptions": {"auto_select_certificate": {
  "https://127.0.0.1:$port,*": {"setting": {"filters": [{}]}}}}}}}
PREFS
  HOME="$home" "$python" "$helper" chromium "$home/profile" "$site" "$shots/$shot"
}

for module in kcwrap softhsm2; do
  library=$wrapper
  [ "$module" = kcwrap ] || library=$softhsm
  scene "Chromium, key usable without a login" "$module" \
    chromium_scene "$module" "$library" "chromium-$module.png"
done
report_scenes

echo
echo "passed"

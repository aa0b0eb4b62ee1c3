#!/usr/bin/env bash
# Firefox ESR, headless and driven over its remote protocol, logs in to a site with a client
# certificate whose key is on the token: once logged in to the token before the page is opened,
# once with the PIN asked for during the handshake. Each scene through the wrapper and with
# SoftHSM2 directly, in a throwaway profile whose NSS database trusts the test CA and has the
# module added; the certificate is chosen without asking.
source "$(dirname "$0")/browsers.sh"

subject="O=kcwrap tests, CN=kcwrap Firefox user"
make_pki "/O=kcwrap tests/CN=kcwrap Firefox user"

step "the client's key pair (private, usable only after a login) and certificate on the token"
run "$work/import.txt" pkcs11-tool --module "$softhsm" --login --pin "$pin" \
  --write-object "$work/pki/client.key" --type privkey --id 01 --label client --usage-sign
run "$work/import.txt" pkcs11-tool --module "$softhsm" --login --pin "$pin" \
  --write-object "$work/pki/client.der" --type cert --id 01 --label client
run "$work/objects.txt" pkcs11-tool --module "$softhsm" --list-objects
expect_not "$work/objects.txt" 'Private Key Object' "the client's key can be seen without a login"

start_site

# firefox_scene MODULE LIBRARY LOGIN SHOT: a fresh profile with the module, then the page.
firefox_scene() {
  local module=$1 library=$2 login=$3 shot=$4
  local profile="$work/firefox-$module-$login"
  new_nssdb "$profile" "$module" "$library"
  cat >"$profile/user.js" <<'PREFS'
user_pref("security.default_personal_cert", "Select Automatically");
user_pref("marionette.port", 2828);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("app.update.disabledForTesting", true);
user_pref("security.OCSP.enabled", 0);
PREFS
  "$python" "$helper" firefox "$profile" "$site" "$pin" "$label" "$login" "$shots/$shot"
}

for module in kcwrap softhsm2; do
  library=$wrapper
  [ "$module" = kcwrap ] || library=$softhsm
  scene "Firefox, logged in first" "$module" \
    firefox_scene "$module" "$library" login "firefox-login-first-$module.png"
  expect_result 'r["token"] == {"library": v[0], "before": False, "after": True}' \
    "Firefox's login to the token through $library did not hold" "$library"
  expect_result 'r["prompts before the page"] == 1 and r["prompts"] == 1' \
    "the login did not ask for the PIN once, or the page asked again"
  scene "Firefox, PIN asked in the handshake" "$module" \
    firefox_scene "$module" "$library" handshake "firefox-pin-in-handshake-$module.png"
  expect_result 'r["token"] == {"library": v[0], "before": False, "after": False}' \
    "Firefox did not see the token through $library, or was logged in before the page" "$library"
  expect_result 'r["prompts before the page"] == 0 and r["prompts"] == 1' \
    "the handshake did not ask for the PIN once"
done
report_scenes

echo
echo "passed"

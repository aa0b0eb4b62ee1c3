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

# name | how the token is logged in | screenshot | logged in before the page | PIN prompts before it
firefox_scenes=(
  "Firefox, logged in first|login|firefox-login-first|true|1"
  "Firefox, PIN asked in the handshake|handshake|firefox-pin-in-handshake|false|0"
)
for module in kcwrap softhsm2; do
  library=$wrapper
  [ "$module" = kcwrap ] || library=$softhsm
  for entry in "${firefox_scenes[@]}"; do
    IFS='|' read -r name login shot logged_in prompts_before <<<"$entry"
    scene "$name" "$module" firefox_scene "$module" "$library" "$login" "$shot-$module.png"
    expect_result 'r["token"] == dict(library=v[0], atStart=False, beforeThePage=v[1] == "true")' \
      "$name, $module: no token through $library, or logged in before the page not $logged_in" \
      "$library" "$logged_in"
    # The scene's one PIN prompt comes either from the login or from the handshake.
    expect_result 'r["prompts before the page"] == int(v[0]) and r["prompts"] == 1' \
      "$name, $module: the PIN was not asked for once, $prompts_before times before the page" \
      "$prompts_before"
  done
done
report_scenes

echo
echo "passed"

#!/usr/bin/env bash
# p11-kit's server remoting the token, with the wrapper as the served module and with SoftHSM2
# directly, and clients through p11-kit-client.so: pkcs11-tool lists, logs in and signs (the
# signature checked by OpenSSL against the token's certificate); a PyKCS11 host shows that its
# C_CloseAllSessions reaches the served module as one C_CloseSession per session of the host (OpenSC's
# call logger sits between the server and the module), so that through the wrapper its keep-alive
# session and the login stay; so does the host through p11-kit's proxy. C_Logout ends the login,
# and the wrapper loaded directly initialises the token after C_CloseAllSessions.
source "$(dirname "$0")/loopback.sh"
kc_interop_packages p11-kit p11-kit-modules python3-pykcs11 openssl softhsm2 opensc iproute2
# Its server listens on a socket in the file system only. Unprivileged, the test stays out of the
# namespace: its user namespace would make it root, for whom p11-kit reads no user configuration.
[ "$(id -u)" != 0 ] || kc_loopback_namespace "$@"
source "$(dirname "$0")/lib.sh"

client=$(find /usr/lib -name p11-kit-client.so -path '*pkcs11*' 2>/dev/null | head -n 1 || true)
[ -n "$client" ] || fail "p11-kit's client module p11-kit-client.so was not found"
spy=$(find /usr/lib -name pkcs11-spy.so 2>/dev/null | head -n 1 || true)
[ -n "$spy" ] || fail "OpenSC's call logger pkcs11-spy.so was not found"
python=/usr/bin/python3

step "the key and certificate on the token"
key_and_certificate_on_token remote "/O=kcwrap tests/CN=p11-kit remoting"
head -c 2000 /dev/urandom >"$work/data"

# serve MODE MODULE: p11-kit's server in the foreground on a socket in $work/MODE, serving the
# token through the call logger; returns once the socket is there.
serve() {
  local mode=$1 module=$2 socket="$work/$1/server.sock" i
  mkdir -p "$work/$mode"
  PKCS11SPY="$module" PKCS11SPY_OUTPUT="$work/$mode/spy.log" \
    background timeout 120 p11-kit server -f -n "$socket" --provider "$spy" "pkcs11:token=$label" \
      >"$work/$mode/server.txt" 2>&1 </dev/null
  for i in $(seq 100); do
    [ -S "$socket" ] && return 0
    sleep 0.1
  done
  cat "$work/$mode/server.txt"
  fail "p11-kit's server for $mode did not start"
}
serve kcwrap "$wrapper"
serve direct "$softhsm"

# In each scene, P11_KIT_SERVER_ADDRESS names the server of $mode; remote runs pkcs11-tool
# through p11-kit's client module.
remote() { timeout 30 pkcs11-tool --module "$client" "$@"; }

scene_list() {
  run "$out/slots.txt" remote --list-token-slots
  local token lengths
  token=$(sed -n 's/^ *token label *: *//p' "$out/slots.txt" | head -n 1)
  lengths=$(sed -n 's/^ *pin min\/max *: *//p' "$out/slots.txt" | head -n 1)
  run "$out/info.txt" remote --show-info
  expect "$out/info.txt" 'PKCS#11 Kit' "pkcs11-tool did not load p11-kit's client module"
  echo "token $token, PIN lengths $lengths"
}

scene_objects() {
  run "$out/public.txt" remote --list-objects
  run "$out/objects.txt" remote --login --pin "$pin" --list-objects
  local public private
  public=$(grep -c '^[A-Za-z ]* Object' "$out/public.txt" || true)
  private=$(grep -c '^[A-Za-z ]* Object' "$out/objects.txt" || true)
  expect "$out/objects.txt" '^Private Key Object; RSA' "the private key is not listed after the login"
  expect "$out/objects.txt" 'subject: +DN: O=kcwrap tests, CN=p11-kit remoting' "the certificate is not listed"
  echo "$public objects without the PIN, $private with it"
}

scene_sign() {
  run "$out/sign.txt" remote --login --pin "$pin" --sign --mechanism SHA256-RSA-PKCS --id 01 \
    --input-file "$work/data" --output-file "$out/signature"
  run "$out/verify.txt" openssl dgst -sha256 -verify "$work/client-pub.pem" -signature "$out/signature" "$work/data"
  expect "$out/verify.txt" '^Verified OK$' "OpenSSL does not verify the signature"
  echo "SHA256-RSA-PKCS, verified by OpenSSL"
}

# host LIBRARY: a PyKCS11 host that logs in, closes all its sessions, opens a new one and logs in
# again, logs out and in, and finally closes all its sessions and initialises the token. Prints
# each call's result. (A file that the user nobody can read too, for the proxy.)
cat >"$work/host.py" <<'PY'
import sys
import PyKCS11
from PyKCS11 import CKF_RW_SESSION, CKF_SERIAL_SESSION, CKR, PyKCS11Error
library, pin, so_pin, label = sys.argv[1:]
lib = PyKCS11.PyKCS11Lib()
lib.load(library)
slot = next(s for s in lib.getSlotList(tokenPresent=True) if lib.getTokenInfo(s).label.strip() == label)
def call(what, f):
    try:
        f()
        result = "CKR_OK"
    except PyKCS11Error as e:
        result = CKR.get(e.value, hex(e.value))
    print(f"{what}: {result}", flush=True)
first = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
call("C_Login", lambda: first.login(pin))
call("C_CloseAllSessions", lambda: lib.closeAllSessions(slot))
second = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
call("C_Login in a new session", lambda: second.login(pin))
call("C_Logout", lambda: second.logout())
call("C_Login after C_Logout", lambda: second.login(pin))
call("C_Logout", lambda: second.logout())
call("C_CloseAllSessions", lambda: lib.closeAllSessions(slot))
# PyKCS11 pads a label with NULs; a token label is padded with blanks.
call("C_InitToken", lambda: lib.initToken(slot, so_pin, label.ljust(32)))
PY
host() { "$python" "$work/host.py" "$1" "$pin" "$so_pin" "$label"; }

# close_all_outcome HOST_OUTPUT CALLS: what the module got (from the call logger's lines written
# during the host's run) and what the host saw.
close_all_outcome() {
  local close_all close login again init
  close_all=$(grep -c ': C_CloseAllSessions$' "$2" || true)
  # The sessions closed from the host's first login on (p11-kit's client opens and closes one of
  # its own as it starts; every connection is a new process of p11-kit's, with its own load).
  close=$(awk '/: C_Login$/ { on = 1 } on && /: C_CloseSession$/ { n++ } END { print n + 0 }' "$2")
  again=$(sed -n 's/^C_Login in a new session: //p' "$1")
  login=$(sed -n 's/^C_Login after C_Logout: //p' "$1")
  init=$(sed -n 's/^C_InitToken: //p' "$1")
  echo "module got $close_all C_CloseAllSessions, $close C_CloseSession; login again $again; after C_Logout $login; C_InitToken $init"
}

# The host through p11-kit's server.
scene_close_all_sessions() {
  local log="$work/$mode/spy.log" before
  before=$(wc -l <"$log")
  run "$out/host.txt" host "$client"
  tail -n +"$((before + 1))" "$log" >"$out/calls.txt"
  close_all_outcome "$out/host.txt" "$out/calls.txt"
}

# The same host through p11-kit's proxy, with a private p11-kit configuration that enables only
# the call logger in front of the module, and a token of its own. p11-kit reads no user
# configuration in a process running as root: there the host runs as the user nobody.
as_user=()
if [ "$(id -u)" = 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
  # nobody passes through to the folders of the proxy's scene, and to $work/lib.
  chmod 711 "$work"
fi
proxy=$(find /usr/lib -name p11-kit-proxy.so 2>/dev/null | head -n 1 || true)
[ -n "$proxy" ] || fail "p11-kit's proxy module p11-kit-proxy.so was not found"
# proxy_setup MODE MODULE
proxy_setup() {
  local dir="$work/$1/proxy" module=$2
  mkdir -p "$dir/config/pkcs11/modules" "$dir/tokens"
  local system_file
  for system_file in /usr/share/p11-kit/modules/*.module /etc/pkcs11/modules/*.module; do
    [ -f "$system_file" ] && printf 'module:\n' >"$dir/config/pkcs11/modules/$(basename "$system_file")"
  done
  printf 'module: %s\n' "$spy" >"$dir/config/pkcs11/modules/kcwrap-test.module"
  if [ "$1" = kcwrap ]; then cp "$module" "$dir/libkcwrap.so" && module="$dir/libkcwrap.so"; fi
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$dir/tokens" >"$dir/softhsm2.conf"
  cp "$work/host.py" "$dir/host.py"
  [ ${#as_user[@]} = 0 ] || chown -R 65534:65534 "$dir"
  proxy_env=(env HOME="$dir" XDG_CONFIG_HOME="$dir/config" SOFTHSM2_CONF="$dir/softhsm2.conf"
             PKCS11SPY="$module" PKCS11SPY_OUTPUT="$dir/spy.log")
  run "$work/$1/proxy-token.txt" "${as_user[@]}" "${proxy_env[@]}" softhsm2-util --init-token --free \
    --label "$label" --so-pin "$so_pin" --pin "$pin"
}
scene_proxy_close_all_sessions() {
  local module=$wrapper
  [ "$mode" = direct ] && module=$softhsm
  proxy_setup "$mode" "$module"
  local dir="$work/$mode/proxy"
  run "$out/host.txt" "${as_user[@]}" "${proxy_env[@]}" "$python" "$dir/host.py" "$proxy" "$pin" "$so_pin" "$label"
  close_all_outcome "$out/host.txt" "$dir/spy.log"
}

# scene | outcome through the wrapper | outcome with SoftHSM2 directly
scenes=(
  # The wrapper reports PIN lengths from 0 to 8, whatever the token says.
  "list|token $label, PIN lengths 0/8|token $label, PIN lengths 4/255"
  "objects|1 objects without the PIN, 2 with it|1 objects without the PIN, 2 with it"
  "sign|SHA256-RSA-PKCS, verified by OpenSSL|SHA256-RSA-PKCS, verified by OpenSSL"
  # The host's two sessions are closed one by one; the wrapper's own session keeps the login.
  "close_all_sessions|module got 0 C_CloseAllSessions, 2 C_CloseSession; login again CKR_USER_ALREADY_LOGGED_IN; after C_Logout CKR_OK; C_InitToken CKR_SESSION_EXISTS|module got 0 C_CloseAllSessions, 2 C_CloseSession; login again CKR_OK; after C_Logout CKR_OK; C_InitToken CKR_OK"
  # So does p11-kit's proxy.
  "proxy_close_all_sessions|module got 0 C_CloseAllSessions, 2 C_CloseSession; login again CKR_USER_ALREADY_LOGGED_IN; after C_Logout CKR_OK; C_InitToken CKR_SESSION_EXISTS|module got 0 C_CloseAllSessions, 2 C_CloseSession; login again CKR_OK; after C_Logout CKR_OK; C_InitToken CKR_OK"
)
scene_mode() { export P11_KIT_SERVER_ADDRESS="unix:path=$work/$1/server.sock"; }
run_scenes
unset P11_KIT_SERVER_ADDRESS

scene_table "p11-kit's server with p11-kit-client.so, the wrapper served and SoftHSM2 served" \
  24,60 "the wrapper served" "SoftHSM2 served"

step "the wrapper loaded directly: C_CloseAllSessions reaches it, and C_InitToken follows"
for pid in "${background_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
background_pids=()
# The served SoftHSM2 initialised the token at the end of its scene, which leaves it with no user
# PIN: the security officer sets it again.
run "$work/init-pin.txt" pkcs11-tool --module "$softhsm" --login --login-type so --so-pin "$so_pin" --init-pin --pin "$pin"
run "$work/direct-host.txt" host "$wrapper"
expect "$work/direct-host.txt" '^C_Login in a new session: CKR_OK$' "the login outlived C_CloseAllSessions of the host that loads the wrapper directly"
expect "$work/direct-host.txt" '^C_InitToken: CKR_OK$' "the wrapper loaded directly does not initialise the token after C_CloseAllSessions"

scenes_passed

# Set-up shared by the browser tests (sourced by firefox.sh and chromium.sh, before anything
# else): the test re-runs itself in a network namespace of its own that has only the loopback
# interface, with a resolver there that answers nothing, so that no browser reaches beyond this
# machine; then lib.sh's token, a throwaway CA that signs the site's certificate and the client's,
# and a site on 127.0.0.1 that requires a client certificate from that CA and answers with the
# subject it got.
#
# Each test then runs a table of scenes, every one through the wrapper and with SoftHSM2 directly
# (scene NAME MODULE COMMAND...), and ends with report_scenes.
if [ -z "${KC_BROWSER_NAMESPACE:-}" ]; then
  # Root makes the namespaces itself; anyone else as the root of a user namespace of their own.
  namespace=(unshare --net --mount)
  [ "$(id -u)" = 0 ] || namespace=(unshare --user --map-root-user --net --mount)
  exec env KC_BROWSER_NAMESPACE=1 "${namespace[@]}" -- bash "$0" "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

helper="$(dirname "${BASH_SOURCE[0]}")/browsers.py"
python=/usr/bin/python3
port=8443
site="https://127.0.0.1:$port/"
# Screenshots of the pages stay in the build folder; without one they go with the rest.
shots=${KCWRAP_SCREENSHOTS:-$work/screenshots}
mkdir -p "$shots"

ip link set lo up
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

# make_pki CLIENT_SUBJECT: $work/pki/ca.pem; the site's server.pem and server.key; the client's
# client.key (PKCS #8), client.rsa.der (PKCS #1) and client.pem and client.der.
make_pki() {
  local pki="$work/pki"
  mkdir -p "$pki"
  {
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 2 \
      -subj "/O=kcwrap tests/CN=kcwrap test CA" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/server.key" \
      -out "$pki/server.pem" -days 2 -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -subj "/CN=127.0.0.1" \
      -addext subjectAltName=IP:127.0.0.1 -addext extendedKeyUsage=serverAuth \
      -addext basicConstraints=critical,CA:FALSE
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/client.key" -out "$pki/client.pem" \
      -days 2 -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -subj "$1" \
      -addext extendedKeyUsage=clientAuth -addext keyUsage=critical,digitalSignature \
      -addext basicConstraints=critical,CA:FALSE
    openssl rsa -in "$pki/client.key" -traditional -outform DER -out "$pki/client.rsa.der"
    openssl x509 -in "$pki/client.pem" -outform DER -out "$pki/client.der"
  } >"$work/pki.txt" 2>&1 || { cat "$work/pki.txt"; fail "the certificates could not be made"; }
}

# start_site: the site in the background; returns once it listens.
start_site() {
  background "$python" "$helper" serve "$work/pki/server.pem" "$work/pki/server.key" \
    "$work/pki/ca.pem" "$port" "$work/site.txt"
  local i
  for i in $(seq 100); do
    grep -q '^listening' "$work/site.txt" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$work/site.txt" 2>/dev/null
  fail "the site did not start"
}

# new_nssdb DIR MODULE_NAME LIBRARY [modutil options...]: an NSS database in DIR that trusts the
# CA and has the token module added.
new_nssdb() {
  local dir=$1 name=$2 library=$3; shift 3
  mkdir -p "$dir"
  run "$work/nssdb.txt" certutil -N -d "sql:$dir" --empty-password
  run "$work/nssdb.txt" certutil -A -d "sql:$dir" -n "kcwrap test CA" -t C,, -i "$work/pki/ca.pem"
  run "$work/nssdb.txt" modutil -dbdir "sql:$dir" -force -add "$name" -libfile "$library" "$@"
}

# The scenes' outcomes: "NAME|MODULE" -> the browser's JSON line; the names in their order.
declare -A outcomes=()
scene_names=()
declare -A named=()

# scene NAME MODULE COMMAND...: COMMAND prints the browser's JSON line (see browsers.py); the page
# must show $subject, the browser must have quit by itself with status 0.
scene() {
  local name=$1 module=$2; shift 2
  step "$name, $module"
  local out="$work/scene.json"
  "$@" >"$out" 2>"$work/scene.err" ||
    { cat "$work/scene.err"; fail "$name, $module: the driver failed"; }
  cat "$out"
  outcomes["$name|$module"]=$(tail -n 1 "$out")
  [ -n "${named[$name]:-}" ] || { named[$name]=1; scene_names+=("$name"); }
  local verdict
  verdict=$(verdict "$out")
  [ "$verdict" = ok ] || { cat "$work/site.txt"; fail "$name, $module: $verdict"; }
}

# verdict FILE: "ok" for the browser's JSON line in FILE, or what went wrong.
verdict() {
  "$python" - "$1" "$subject" <<'PY'
import json, sys
path, subject = sys.argv[1:]
with open(path) as f:
    result = json.loads(f.read().splitlines()[-1])
if "error" in result:
    print(result["error"] + "".join("\n  " + line for line in result.get("log", [])))
elif subject not in result.get("page", ""):
    print(f"the page does not show the subject {subject!r}: {result.get('page', '')[:300]!r}")
elif result.get("status") != 0:
    print(f"the browser's exit status was {result.get('status')}")
elif "quit" not in result:
    print("the browser's quit was not seen")
elif not result.get("shot"):
    print("no screenshot was written")
else:
    print("ok")
PY
}

# report_scenes: the table of every scene through the wrapper and directly; the wrapper's quit
# must take no longer than the direct one (with a wide allowance: this only catches a quit that
# hangs or waits for something through the wrapper).
report_scenes() {
  step "scenes"
  printf '%-40s %12s %12s\n' scene "kcwrap quit" "direct quit"
  local name slow=()
  for name in "${scene_names[@]}"; do
    local wrapped direct
    wrapped=$(quit_seconds "${outcomes[$name|kcwrap]}")
    direct=$(quit_seconds "${outcomes[$name|softhsm2]}")
    printf '%-40s %11ss %11ss\n' "$name" "$wrapped" "$direct"
    awk -v w="$wrapped" -v d="$direct" 'BEGIN { exit !(w > 3 * d + 5) }' && slow+=("$name")
  done
  [ ${#slow[@]} = 0 ] || fail "quitting took much longer through the wrapper: ${slow[*]}"
}

# expect_result TEST WHAT [VALUE...]: the Python expression TEST holds for the last scene's JSON
# line r and the VALUEs v[0], v[1]..., or the test fails with WHAT.
expect_result() {
  local test=$1 what=$2; shift 2
  "$python" -c '
import json, sys
with open(sys.argv[1]) as f:
    r = json.loads(f.read().splitlines()[-1])
v = sys.argv[3:]
sys.exit(0 if eval(sys.argv[2]) else 1)' "$work/scene.json" "$test" "$@" || fail "$what"
}
quit_seconds() { "$python" -c 'import json, sys; print(json.loads(sys.argv[1])["quit"])' "$1"; }

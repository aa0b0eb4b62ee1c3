#!/usr/bin/env bash
# OpenVPN 2.6 with its client key on the token, as its users run it: `--show-pkcs11-ids` lists the
# token's certificates, and a client with `--pkcs11-providers` and `--pkcs11-id` brings up a TCP
# tunnel (`--dev null`) to a server on 127.0.0.1 whose certificate and key are files, the PIN given
# over the management interface; the tunnel comes up, renegotiates every few seconds (a new
# signature on the token each time) and comes up again after a restart by SIGUSR1 or SIGHUP; a PIN
# cached (--pkcs11-pin-cache) for less than a renegotiation is asked for again, one cached longer
# is not; a client started with --daemon forks after loading the module, and its child brings the
# tunnel up. With an RSA and an EC key, through the wrapper and with SoftHSM2 directly, with the
# same outcome.
here=$(dirname "$0")
source "$here/loopback.sh"
kc_interop_packages openvpn opensc openssl iproute2
kc_loopback_namespace "$@"
source "$here/lib.sh"

port=11940
management_port=11950
reneg=4

step "a CA, the server's certificate and key in files, the client's keys on the token"
pki="$work/pki"
mkdir -p "$pki"
{
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/ca.key" -out "$pki/ca.pem" -days 2 \
    -subj "/O=kcwrap tests/CN=kcwrap VPN CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/server.key" \
    -out "$pki/server.csr" -subj "/CN=kcwrap VPN server"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 2 -out "$pki/server.pem" -extfile <(printf 'extendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n')
} >"$work/pki.txt" 2>&1 || { cat "$work/pki.txt"; fail "the server's certificate could not be made"; }
# Each client key is made on the token and never leaves it: the CA certifies its public key,
# read from the token, over a request signed by a throwaway key.
openssl req -new -newkey rsa:2048 -nodes -keyout "$pki/throwaway.key" -out "$pki/throwaway.csr" \
  -subj "/CN=throwaway" >"$work/pki.txt" 2>&1 || { cat "$work/pki.txt"; fail "no request"; }
for key in rsa:rsa:2048:01 ec:EC:prime256v1:02; do
  IFS=: read -r name type size id <<<"$key"
  {
    pkcs11-tool --module "$softhsm" --login --pin "$pin" --keypairgen --key-type "$type:$size" \
      --id "$id" --label "vpn-$name"
    pkcs11-tool --module "$softhsm" --read-object --type pubkey --id "$id" -o "$pki/$name.pub.der"
    openssl pkey -pubin -inform DER -in "$pki/$name.pub.der" -out "$pki/$name.pub.pem"
    openssl x509 -req -in "$pki/throwaway.csr" -force_pubkey "$pki/$name.pub.pem" -CA "$pki/ca.pem" \
      -CAkey "$pki/ca.key" -CAcreateserial -days 2 -subj "/CN=kcwrap VPN client $name" \
      -extfile <(printf 'extendedKeyUsage=clientAuth\nkeyUsage=critical,digitalSignature\n') \
      -outform DER -out "$pki/$name.der"
    pkcs11-tool --module "$softhsm" --login --pin "$pin" --write-object "$pki/$name.der" --type cert \
      --id "$id" --label "vpn-$name"
  } >"$work/keys.txt" 2>&1 || { cat "$work/keys.txt"; fail "no $name key and certificate on the token"; }
done

declare -A module=([kcwrap]=$wrapper [softhsm2]=$softhsm)
ways=(kcwrap softhsm2)

step "--show-pkcs11-ids lists the token's certificates"
# show_ids WAY: the certificates' subjects and serialized ids, "SUBJECT|ID" a line.
show_ids() {
  timeout 60 openvpn --show-pkcs11-ids "${module[$1]}" >"$work/ids.$1" 2>&1 || { cat "$work/ids.$1"; fail "$1: --show-pkcs11-ids failed"; }
  awk '/^ *DN: / { sub(/^ *DN: */, ""); dn = $0 } /^ *Serialized id: / { sub(/^ *Serialized id: */, ""); print dn "|" $0 }' "$work/ids.$1" | sort
}
declare -A ids
for way in "${ways[@]}"; do
  ids[$way]=$(show_ids "$way")
  echo "$way:"; echo "${ids[$way]}"
done
for name in rsa ec; do
  grep -q "CN=kcwrap VPN client $name|" <<<"${ids[softhsm2]}" || { cat "$work/ids.softhsm2"; fail "SoftHSM2 directly does not list the $name certificate"; }
done
[ "${ids[kcwrap]}" = "${ids[softhsm2]}" ] || { cat "$work/ids.kcwrap"; fail "--show-pkcs11-ids lists other certificates through the wrapper"; }
# The id names the token by its model and serial number, which are SoftHSM2's either way.
id_of() { grep "CN=kcwrap VPN client $1|" <<<"${ids[softhsm2]}" | cut -d'|' -f2; }

step "the server on 127.0.0.1:$port"
background timeout 600 openvpn --dev null --proto tcp-server --local 127.0.0.1 --lport "$port" \
  --tls-server --ca "$pki/ca.pem" --cert "$pki/server.pem" --key "$pki/server.key" --dh none \
  --verify-client-cert require --persist-tun --keepalive 1 10 --verb 3 --writepid "$work/server.pid" \
  >"$work/server.log" 2>&1
for i in $(seq 100); do grep -q 'Listening for incoming TCP connection' "$work/server.log" && break; sleep 0.1; done
expect "$work/server.log" 'Listening for incoming TCP connection' "the server did not start"

# wait_for FILE REGEX COUNT WHAT: waits (60 s at most) until COUNT lines of FILE match REGEX.
wait_for() {
  local i
  for i in $(seq 600); do
    [ "$(grep -Ec -- "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0
    sleep 0.1
  done
  echo "--- $1:"; cat "$1"; fail "$4"
}

# answer_pin LOG: the user at the management interface, answering each PIN request with $answer.
answer_pin() {
  local i line name
  for i in $(seq 100); do { exec 3<>"/dev/tcp/127.0.0.1/$management_port"; } 2>/dev/null && break; sleep 0.1; done
  while IFS= read -r line <&3; do
    line=${line%$'\r'}
    echo "$line" >>"$1"
    case $line in
      ">PASSWORD:Need '"*"' password"*)
        name=${line#*\'}; name=${name%%\'*}
        printf 'password "%s" %s\n' "$name" "$answer" >&3 ;;
    esac
  done
}

# client NAME WAY KEY [OPTION...]: the client with the token's KEY through WAY's module and the
# further OPTIONs; its log in $work/client.NAME.log, the management interface's in
# $work/management.NAME.log.
client() {
  local name=$1 way=$2 key=$3
  local log="$work/client.$name.log"
  shift 3
  # A fresh management log too: a step counts the PIN requests of its own run.
  : >"$log"
  : >"$work/management.$name.log"
  rm -f "$work/client.pid"
  background timeout 300 openvpn --dev null --proto tcp-client --remote 127.0.0.1 "$port" --tls-client \
    --ca "$pki/ca.pem" --remote-cert-tls server --verify-x509-name "kcwrap VPN server" name \
    --pkcs11-providers "${module[$way]}" --pkcs11-id "$(id_of "$key")" \
    --management 127.0.0.1 "$management_port" --management-query-passwords \
    --reneg-sec "$reneg" --persist-tun --keepalive 1 10 --verb 3 --writepid "$work/client.pid" "$@" >>"$log" 2>&1
  client_pid=$!
  background answer_pin "$work/management.$name.log"
  answer_pid=$!
}
stop_client() {
  kill "$client_pid" "$answer_pid" 2>/dev/null || true
  wait "$client_pid" "$answer_pid" 2>/dev/null || true
}

step "tunnels with each key, the PIN over the management interface"
answer=$pin
for way in "${ways[@]}"; do
  for key in rsa ec; do
    what="$way, $key key"
    log="$work/client.$way.$key.log"
    verified_before=$(grep -c "VERIFY OK: depth=0, CN=kcwrap VPN client $key" "$work/server.log" || true)
    client "$way.$key" "$way" "$key"
    wait_for "$log" 'Initialization Sequence Completed' 1 "$what: the tunnel did not come up"
    expect "$work/management.$way.$key.log" "^>PASSWORD:Need '$label token' password" "$what: the PIN was not asked for over the management interface"
    expect "$work/management.$way.$key.log" '^SUCCESS: .* password entered' "$what: the PIN was not taken"
    # Each renegotiation is a new handshake, signed on the token again; the server checks the
    # client's certificate each time.
    wait_for "$log" 'TLS: soft reset' 2 "$what: the tunnel did not renegotiate"
    wait_for "$work/server.log" "VERIFY OK: depth=0, CN=kcwrap VPN client $key" $((verified_before + 3)) \
      "$what: the server did not see the client's certificate at each renegotiation"
    wait_for "$log" 'Control Channel: TLSv1' 3 "$what: a renegotiation did not complete"
    # A restart by SIGUSR1 logs in and signs again in the same process.
    kill -USR1 "$(cat "$work/client.pid")"
    wait_for "$log" 'Initialization Sequence Completed' 2 "$what: the tunnel did not come up after SIGUSR1"
    expect_not "$log" 'PKCS#11: .*(failed|error)|cannot|Cannot' "$what: the client reported a failure"
    echo "$what: $(grep -c 'Initialization Sequence Completed' "$log") tunnels up, $(grep -c 'TLS: soft reset' "$log") renegotiations, certificate seen $(($(grep -c "VERIFY OK: depth=0, CN=kcwrap VPN client $key" "$work/server.log") - verified_before)) times"
    stop_client
  done
done

step "a wrong PIN: no tunnel"
answer=9999
for way in "${ways[@]}"; do
  log="$work/client.$way.rsa.log"
  client "$way.rsa" "$way" rsa
  # The client asks again after a refused PIN: two requests mean the first was refused.
  wait_for "$work/management.$way.rsa.log" "^>PASSWORD:Need '.*' password" 2 "$way: the wrong PIN was not asked for again"
  expect_not "$log" 'Initialization Sequence Completed' "$way: a wrong PIN brought the tunnel up"
  echo "$way: $(grep -c "^>PASSWORD:Need" "$work/management.$way.rsa.log") PIN requests, no tunnel"
  stop_client
done

# pin_requests NAME: how many times run NAME's client asked for the token's PIN.
pin_requests() { grep -c "^>PASSWORD:Need '$label token' password" "$work/management.$1.log" || true; }
# completed_renegotiations NAME: how many renegotiations run NAME's client completed (its first
# handshake not counted).
completed_renegotiations() { echo $(($(grep -c 'Control Channel: TLSv1' "$work/client.$1.log" || true) - 1)); }

step "a restart by SIGHUP"
answer=$pin
declare -A hup_requests
for way in "${ways[@]}"; do
  name="$way.hup"
  log="$work/client.$name.log"
  client "$name" "$way" rsa
  wait_for "$log" 'Initialization Sequence Completed' 1 "$way: the tunnel did not come up"
  verified_before=$(grep -c "VERIFY OK: depth=0, CN=kcwrap VPN client rsa" "$work/server.log" || true)
  kill -HUP "$(cat "$work/client.pid")"
  wait_for "$log" 'SIGHUP\[hard' 1 "$way: the client did not take SIGHUP as a restart"
  wait_for "$log" 'Initialization Sequence Completed' 2 "$way: the tunnel did not come up after SIGHUP"
  wait_for "$log" 'Control Channel: TLSv1' 2 "$way: no handshake after SIGHUP"
  wait_for "$work/server.log" "VERIFY OK: depth=0, CN=kcwrap VPN client rsa" $((verified_before + 1)) \
    "$way: the server did not see the client's certificate after SIGHUP"
  hup_requests[$way]=$(pin_requests "$name")
  expect_not "$log" 'PKCS#11: .*(failed|error)|cannot|Cannot' "$way: the client reported a failure"
  echo "$way: PIN asked ${hup_requests[$way]} times for the tunnel and a restart by SIGHUP"
  stop_client
done
# OpenVPN loads its PKCS #11 providers once, at its start: a restart by SIGHUP keeps the module,
# its session and the cached PIN, and signs the new handshake without asking.
[ "${hup_requests[kcwrap]}" = "${hup_requests[softhsm2]}" ] ||
  fail "the restart by SIGHUP asks for the PIN ${hup_requests[kcwrap]} times through the wrapper, ${hup_requests[softhsm2]} times directly"
[ "${hup_requests[softhsm2]}" = 1 ] || fail "the restart by SIGHUP asked for the PIN again"

step "a PIN cached for less than a renegotiation: the renegotiation asks for it again"
for way in "${ways[@]}"; do
  name="$way.short-cache"
  log="$work/client.$name.log"
  client "$name" "$way" rsa --pkcs11-pin-cache 2
  wait_for "$log" 'Initialization Sequence Completed' 1 "$way: the tunnel did not come up"
  [ "$(pin_requests "$name")" = 1 ] || { cat "$work/management.$name.log"; fail "$way: the first handshake asked for the PIN more than once"; }
  wait_for "$work/management.$name.log" "^>PASSWORD:Need '$label token' password" 2 "$way: the renegotiation after the PIN cache ran out did not ask for the PIN"
  wait_for "$log" 'Control Channel: TLSv1' 2 "$way: the renegotiation with the PIN given again did not complete"
  expect_not "$log" 'PKCS#11: .*(failed|error)|cannot|Cannot' "$way: the client reported a failure"
  echo "$way: PIN asked $(pin_requests "$name") times for the tunnel and $(completed_renegotiations "$name") renegotiation(s)"
  stop_client
done

step "--daemon: the child forked after loading the module brings the tunnel up and renegotiates"
declare -A daemon_requests
for way in "${ways[@]}"; do
  name="$way.daemon"
  log="$work/client.$name.log"
  # A daemon's output goes to --log only; the command returns once it has forked. Its PIN is cached
  # for longer than a renegotiation, which must not ask for it again.
  client "$name" "$way" rsa --daemon kcwrap-vpn --log-append "$log" --pkcs11-pin-cache 60
  wait "$client_pid" || fail "$way: openvpn --daemon did not start"
  wait_for "$log" 'Initialization Sequence Completed' 1 "$way: the daemon's tunnel did not come up"
  daemon=$(cat "$work/client.pid")
  background_pids+=("$daemon")
  kill -0 "$daemon" || fail "$way: no daemon"
  # The daemon works with the module its parent loaded: loaded once, and mapped in the daemon.
  [ "$(grep -c 'PKCS#11: Adding PKCS#11 provider' "$log")" = 1 ] || fail "$way: the module was not loaded once, before the fork"
  grep -qF "$(readlink -f "${module[$way]}")" "/proc/$daemon/maps" || fail "$way: the daemon does not have the module"
  wait_for "$log" 'Control Channel: TLSv1' 2 "$way: the daemon's tunnel did not renegotiate"
  expect_not "$log" 'PKCS#11: .*(failed|error)|cannot|Cannot' "$way: the daemon reported a failure"
  daemon_requests[$way]=$(pin_requests "$name")
  echo "$way: daemon $daemon up, $(completed_renegotiations "$name") renegotiation(s), PIN asked ${daemon_requests[$way]} times"
  [ "${daemon_requests[$way]}" = 1 ] ||
    fail "$way: the daemon asked for the PIN ${daemon_requests[$way]} times, again in a renegotiation within the PIN cache"
  kill "$daemon"
  for i in $(seq 100); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
  stop_client
done

echo
echo "passed"

#!/usr/bin/env bash
# OpenSSH with its keys on the token, as its users run it: `ssh-keygen -D` lists them, `ssh -I`
# and `-o PKCS11Provider=` log in to a private sshd on 127.0.0.1 with the RSA and the ECDSA key,
# the PIN through SSH_ASKPASS; a wrong PIN fails; `ssh-agent -P` takes the module with `ssh-add
# -s`, gives it up with `-e` and takes it again, and logs in, one at a time and many at once; an
# sshd signs with a host key on the token through the agent (HostKeyAgent); 100 remove/add cycles
# on the agent leave it, and its helper, with no more descriptors and maps than before.
# Every step runs through the wrapper and with SoftHSM2 directly, and must come out the same.
#
# Debian's ssh-agent is setgid, so the loader drops LD_LIBRARY_PATH for it and its PKCS #11
# helper: there the token module must be in a folder the loader searches without it. The test
# shows that, then puts the module (and a copy of the wrapper) into the multiarch library folder,
# as a user would, but through an overlay seen only in the test's own mount namespace.
here=$(dirname "$0")
source "$here/loopback.sh"
[ "$(id -u)" = 0 ] || { echo "SKIPPED: sshd's privilege separation and a setgid ssh-agent need a test run as root"; exit 77; }
kc_interop_packages openssh-client openssh-server opensc iproute2
kc_loopback_namespace "$@"
source "$here/lib.sh"

port=2222
# ssh finds ~/.ssh from the password database, not from HOME: root's home is the test's own here.
mount --bind "$HOME" "$(getent passwd root | cut -d: -f6)"
# sshd's privilege separation wants /run/sshd, which only its service makes.
mount -t tmpfs -o mode=755 kcwrap-run /run
mkdir -m 755 /run/sshd

step "an RSA 2048 and an ECDSA P-256 key on the token"
for key in rsa:2048:01:ssh-rsa EC:prime256v1:02:ssh-ec; do
  IFS=: read -r type size id name <<<"$key"
  pkcs11-tool --module "$softhsm" --login --pin "$pin" --keypairgen --key-type "$type:$size" \
    --id "$id" --label "$name" >"$work/keygen.txt" 2>&1 || { cat "$work/keygen.txt"; fail "no $type key pair"; }
done

# The modules every step runs with: the wrapper, and SoftHSM2 directly.
declare -A module=([kcwrap]=$wrapper [softhsm2]=$softhsm)
ways=(kcwrap softhsm2)

step "ssh-keygen -D lists the token's public keys"
for way in "${ways[@]}"; do
  run "$work/keys.$way" timeout 60 ssh-keygen -D "${module[$way]}"
  grep -E '^(ssh-rsa|ecdsa-sha2-nistp256) ' "$work/keys.$way" | sort >"$work/keys.$way.sorted" || true
done
[ "$(grep -c '^ssh-rsa .* ssh-rsa$' "$work/keys.softhsm2.sorted")" = 1 ] &&
  [ "$(grep -c '^ecdsa-sha2-nistp256 .* ssh-ec$' "$work/keys.softhsm2.sorted")" = 1 ] ||
  fail "SoftHSM2 directly does not list the RSA and the ECDSA key"
cmp -s "$work/keys.kcwrap.sorted" "$work/keys.softhsm2.sorted" ||
  { diff "$work/keys.kcwrap.sorted" "$work/keys.softhsm2.sorted"; fail "ssh-keygen -D lists other keys through the wrapper"; }
rsa_key=$(awk '$1 == "ssh-rsa" { print $1, $2 }' "$work/keys.softhsm2.sorted")
ecdsa_key=$(awk '$1 == "ecdsa-sha2-nistp256" { print $1, $2 }' "$work/keys.softhsm2.sorted")

step "a private sshd on 127.0.0.1:$port that takes the token's keys"
mkdir -p "$work/sshd"
ssh-keygen -q -t ed25519 -N '' -C '' -f "$work/sshd/host_ed25519"
printf '%s\n%s\n' "$rsa_key" "$ecdsa_key" >"$work/sshd/authorized_keys"
# ExposeAuthInfo gives the session the key it logged in with: the user sees which key it was.
cat >"$work/sshd/sshd_config" <<CONF
ListenAddress 127.0.0.1:$port
HostKey $work/sshd/host_ed25519
PidFile none
AuthorizedKeysFile $work/sshd/authorized_keys
StrictModes no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
ExposeAuthInfo yes
MaxStartups 64:30:128
LogLevel INFO
CONF
background "$(command -v sshd)" -D -e -f "$work/sshd/sshd_config" 2>"$work/sshd.log"
for i in $(seq 100); do
  grep -q "Server listening on 127.0.0.1 port $port" "$work/sshd.log" && break
  sleep 0.1
done
expect "$work/sshd.log" "Server listening on 127.0.0.1 port $port" "sshd did not start"
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$work/sshd/host_ed25519.pub")" >"$work/known_hosts"

# The PIN as a user gives it when asked: through SSH_ASKPASS, which notes every prompt.
cat >"$work/askpass" <<SCRIPT
#!/bin/sh
echo "\$*" >>"$work/askpass.log"
cat "$work/askpass.pin"
SCRIPT
chmod 755 "$work/askpass"
export SSH_ASKPASS="$work/askpass" SSH_ASKPASS_REQUIRE=force
unset DISPLAY SSH_AUTH_SOCK
asked() { cat "$work/askpass.log" 2>/dev/null; rm -f "$work/askpass.log"; }

client=(-F none -p "$port" -o UserKnownHostsFile="$work/known_hosts" -o GlobalKnownHostsFile=/dev/null
        -o StrictHostKeyChecking=yes -o PasswordAuthentication=no -o KbdInteractiveAuthentication=no
        -o ConnectTimeout=20 -o LogLevel=ERROR)
# What the user sees of a login: who they are on the server, and with which key they got in.
remote='echo "logged in as $(id -un)"; sed -n "s/^publickey /key: /p" "$SSH_USER_AUTH"'
declare -A algorithms=([rsa]=rsa-sha2-256,rsa-sha2-512 [ecdsa]=ecdsa-sha2-nistp256)
declare -A token_key=([rsa]=$rsa_key [ecdsa]=$ecdsa_key)

# login OUT KEY SSH_OPTIONS...: logs in with KEY (rsa or ecdsa) only; the session's output in OUT.
login() {
  local out=$1 key=$2; shift 2
  timeout 60 ssh "${client[@]}" -o PubkeyAcceptedAlgorithms="${algorithms[$key]}" "$@" \
    root@127.0.0.1 "$remote" </dev/null >"$out" 2>&1
}
# logged_in OUT KEY WHAT: OUT shows a login as root with the token's KEY.
logged_in() {
  expect "$1" '^logged in as root$' "$3: no login"
  grep -Fxq "key: ${token_key[$2]}" "$1" || { cat "$1"; fail "$3: the login was not made with the token's $2 key"; }
}

step "ssh -I and -o PKCS11Provider= log in with each key, the PIN through SSH_ASKPASS"
printf '%s\n' "$pin" >"$work/askpass.pin"
for way in "${ways[@]}"; do
  for key in rsa ecdsa; do
    for form in -I PKCS11Provider; do
      what="$way, $key key, $form"
      if [ "$form" = -I ]; then option=(-I "${module[$way]}"); else option=(-o PKCS11Provider="${module[$way]}"); fi
      login "$work/login.txt" "$key" -o IdentityAgent=none "${option[@]}" ||
        { cat "$work/login.txt" "$work/sshd.log"; fail "$what: ssh failed"; }
      logged_in "$work/login.txt" "$key" "$what"
      prompts=$(asked)
      [ "$prompts" = "Enter PIN for '$label': " ] || fail "$what: the PIN prompt was '$prompts'"
      echo "$what: $(tr '\n' ' ' <"$work/login.txt" | cut -c1-80)..."
    done
    # With IdentitiesOnly, ssh offers a token's key only when IdentityFile names its public half.
    what="$way, $key key, IdentitiesOnly with its public key as IdentityFile"
    printf '%s\n' "${token_key[$key]}" >"$work/id_$key.pub"
    login "$work/login.txt" "$key" -o IdentityAgent=none -o IdentitiesOnly=yes \
      -o IdentityFile="$work/id_$key.pub" -I "${module[$way]}" || { cat "$work/login.txt"; fail "$what: ssh failed"; }
    logged_in "$work/login.txt" "$key" "$what"
    asked >/dev/null
    echo "$what: logged in"
  done
done

step "a wrong PIN: no login, the same both ways"
printf '9999\n' >"$work/askpass.pin"
for way in "${ways[@]}"; do
  status=0
  login "$work/wrong.$way" rsa -o IdentityAgent=none -I "${module[$way]}" || status=$?
  [ "$status" != 0 ] || fail "$way: a wrong PIN logged in"
  expect "$work/wrong.$way" 'Permission denied \(publickey\)' "$way: a wrong PIN did not end in a refusal"
  expect_not "$work/wrong.$way" '^logged in' "$way: a wrong PIN logged in"
  [ -n "$(asked)" ] || fail "$way: the PIN was never asked for"
  echo "$way: $(grep -E 'Permission denied' "$work/wrong.$way")"
done
printf '%s\n' "$pin" >"$work/askpass.pin"
login "$work/after.txt" ecdsa -o IdentityAgent=none -I "$wrapper" ||
  { cat "$work/after.txt"; fail "the right PIN after a wrong one does not log in"; }
logged_in "$work/after.txt" ecdsa "the right PIN after a wrong one"
asked >/dev/null

# start_agent NAME ALLOWED [COMMAND...]: an ssh-agent (started by COMMAND) on $work/NAME.sock that
# loads only modules matching ALLOWED, started as a user starts one.
start_agent() {
  local name=$1 allowed=$2; shift 2
  [ $# -gt 0 ] || set -- ssh-agent
  rm -f "$work/$name.sock"
  eval "$("$@" -a "$work/$name.sock" -P "$allowed")" >/dev/null
  [ -n "${SSH_AGENT_PID:-}" ] && [ -S "$SSH_AUTH_SOCK" ] || fail "ssh-agent did not start"
  background_pids+=("$SSH_AGENT_PID")
}
stop_agent() { ssh-agent -k >/dev/null; unset SSH_AUTH_SOCK SSH_AGENT_PID; }
add() { timeout 60 ssh-add "$@" </dev/null; }

step "a setgid ssh-agent does not get LD_LIBRARY_PATH: the token module is not found through it"
# The same agent started with the token module's folder on LD_LIBRARY_PATH, setgid and as a copy
# that is not: the copy takes the token, the setgid agent refuses it.
if [ -g "$(command -v ssh-agent)" ]; then
  cp "$(command -v ssh-agent)" "$work/ssh-agent-not-setgid"
  [ ! -g "$work/ssh-agent-not-setgid" ] || fail "the copy of ssh-agent is setgid"
  allowed="$(dirname "$(readlink -f "$wrapper")")/*"
  start_agent not-setgid "$allowed" "$work/ssh-agent-not-setgid"
  run "$work/not-setgid.txt" add -s "$wrapper"
  expect "$work/not-setgid.txt" '^Card added' "an agent that is not setgid does not take the token module through LD_LIBRARY_PATH"
  stop_agent
  start_agent setgid "$allowed"
  status=0
  add -s "$wrapper" >"$work/setgid.txt" 2>&1 || status=$?
  cat "$work/setgid.txt"
  [ "$status" != 0 ] || fail "ssh-add -s through a setgid agent worked with the token module on LD_LIBRARY_PATH alone"
  expect "$work/setgid.txt" 'agent refused operation' "the setgid agent's refusal is not the one the README describes"
  asked >/dev/null
  stop_agent
else
  echo "this ssh-agent is not setgid: nothing to show"
fi

step "the token module and the wrapper in the multiarch library folder (an overlay in this namespace)"
libdir=/usr/lib/$(gcc -print-multiarch 2>/dev/null || echo "$(uname -m)-linux-gnu")
[ -d "$libdir" ] || fail "no multiarch library folder $libdir"
# Its layers are on the namespace's own /run, which goes with the namespace.
mkdir -p "/run/kcwrap-overlay/upper/pkcs11" "/run/kcwrap-overlay/work"
ln -s "$softhsm" "/run/kcwrap-overlay/upper/libvbpcore1.so"
# A copy, not a link: ssh-agent matches the module's real path against -P.
cp "$wrapper" "/run/kcwrap-overlay/upper/pkcs11/libkcwrap.so"
mount -t overlay kcwrap-libdir -o "lowerdir=$libdir,upperdir=/run/kcwrap-overlay/upper,workdir=/run/kcwrap-overlay/work" "$libdir"
module[kcwrap]=$libdir/pkcs11/libkcwrap.so
ls -l "$libdir/libvbpcore1.so" "$libdir/pkcs11/libkcwrap.so"

# logins_through_agent ROUNDS PARALLEL WHAT: ROUNDS times PARALLEL logins at once through the
# agent, each with one of the keys in turn; every one must get in with its key.
logins_through_agent() {
  local round i key pids=()
  for round in $(seq "$1"); do
    pids=()
    for i in $(seq "$2"); do
      key=rsa; [ $((i % 2)) = 0 ] && key=ecdsa
      login "$work/agent-login.$i" "$key" -o IdentityAgent="$SSH_AUTH_SOCK" &
      pids+=($!)
    done
    for i in $(seq "$2"); do
      key=rsa; [ $((i % 2)) = 0 ] && key=ecdsa
      wait "${pids[$((i - 1))]}" || { cat "$work/agent-login.$i"; fail "$3: login $i of round $round failed"; }
      logged_in "$work/agent-login.$i" "$key" "$3: login $i of round $round"
    done
  done
  # The agent asked for the PIN once, when it took the token.
  [ -z "$(asked)" ] || fail "$3: a login through the agent asked for the PIN"
  echo "$3: $(($1 * $2)) logins through the agent, $2 at a time, each with its key"
}

# host_key_through_agent WAY: a second sshd whose host key is the token's ECDSA key, signing
# through the agent (HostKeyAgent); a client that knows that key alone as the host's logs in.
host_key_through_agent() {
  local host_port=$((port + 1)) conf="$work/sshd/host_key_agent_config" log="$work/sshd-host-key.$1.log" i
  printf '%s\n' "$ecdsa_key" >"$work/sshd/token_host_key.pub"
  sed -e "s|^ListenAddress .*|ListenAddress 127.0.0.1:$host_port|" \
      -e "s|^HostKey .*|HostKey $work/sshd/token_host_key.pub\nHostKeyAgent $SSH_AUTH_SOCK|" \
      "$work/sshd/sshd_config" >"$conf"
  background "$(command -v sshd)" -D -e -f "$conf" 2>"$log"
  local sshd_pid=$!
  for i in $(seq 100); do grep -q "Server listening" "$log" && break; sleep 0.1; done
  expect "$log" "Server listening on 127.0.0.1 port $host_port" "$1: sshd with its host key in the agent did not start"
  echo "[127.0.0.1]:$host_port $ecdsa_key" >"$work/known_token_host"
  timeout 60 ssh -F none -p "$host_port" -o UserKnownHostsFile="$work/known_token_host" \
    -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -o HostKeyAlgorithms=ecdsa-sha2-nistp256 \
    -o PasswordAuthentication=no -o KbdInteractiveAuthentication=no -o ConnectTimeout=20 -o LogLevel=ERROR \
    -o PubkeyAcceptedAlgorithms=rsa-sha2-256,rsa-sha2-512 -o IdentityAgent="$SSH_AUTH_SOCK" \
    root@127.0.0.1 "$remote" </dev/null >"$work/host-key-login.txt" 2>&1 ||
    { cat "$work/host-key-login.txt" "$log"; fail "$1: no login to the sshd whose host key is on the token"; }
  logged_in "$work/host-key-login.txt" rsa "$1: the sshd whose host key is on the token"
  kill "$sshd_pid"; wait "$sshd_pid" 2>/dev/null || true
  echo "$1: the host's key on the token, through HostKeyAgent, accepted as the known host key"
}

# agent_resources: "PID NAME DESCRIPTORS MAPS" of the agent and of each of its PKCS #11 helpers
# (the agent's children), a line each.
agent_resources() {
  local pid
  for pid in "$SSH_AGENT_PID" $(grep -l "^PPid:[[:space:]]*$SSH_AGENT_PID\$" /proc/[0-9]*/status 2>/dev/null | cut -d/ -f3); do
    [ -d "/proc/$pid" ] || continue
    echo "$pid $(cat "/proc/$pid/comm") $(find "/proc/$pid/fd" -mindepth 1 | wc -l) $(wc -l <"/proc/$pid/maps")"
  done
}
# A leak in a remove/add cycle grows one of these by at least the number of cycles; the slack
# is for what one-off work may leave (a descriptor or two, a few maps for a heap's arena or a
# library loaded once on first use), far below that.
cycles=100 fd_slack=2 maps_slack=8

# add_remove_cycles WAY: $cycles times ssh-add -e and -s on the agent; its descriptors and maps,
# and its helpers', stay flat, and it logs in afterwards.
add_remove_cycles() {
  local i before after fds_before maps_before fds_after maps_after
  before=$(agent_resources)
  for i in $(seq "$cycles"); do
    add -e "${module[$1]}" >"$work/cycle.txt" 2>&1 && grep -q '^Card removed' "$work/cycle.txt" ||
      { cat "$work/cycle.txt"; fail "$1: ssh-add -e in cycle $i did not remove the token"; }
    add -s "${module[$1]}" >"$work/cycle.txt" 2>&1 && grep -q '^Card added' "$work/cycle.txt" ||
      { cat "$work/cycle.txt"; fail "$1: ssh-add -s in cycle $i did not add the token"; }
  done
  after=$(agent_resources)
  [ "$(grep -c . <<<"$before")" -ge 2 ] || fail "$1: the agent has no PKCS #11 helper to measure"
  [ "$(asked | grep -c 'Enter passphrase for PKCS#11')" = "$cycles" ] || fail "$1: not one PIN request for each ssh-add -s"
  echo "$1: before $cycles cycles (pid name descriptors maps):"; echo "$before"
  echo "$1: after:"; echo "$after"
  read -r fds_before maps_before < <(awk '{ f += $3; m += $4 } END { print f, m }' <<<"$before")
  read -r fds_after maps_after < <(awk '{ f += $3; m += $4 } END { print f, m }' <<<"$after")
  [ "$fds_after" -le $((fds_before + fd_slack)) ] ||
    fail "$1: the agent and its helpers hold $fds_after descriptors after $cycles remove/add cycles, $fds_before before"
  [ "$maps_after" -le $((maps_before + maps_slack)) ] ||
    fail "$1: the agent and its helpers have $maps_after maps after $cycles remove/add cycles, $maps_before before"
  run "$work/listed.txt" add -L
  [ "$(grep -c . "$work/listed.txt")" = 2 ] || fail "$1: the agent does not hold two keys after the cycles"
  logins_through_agent 1 2 "$1, after $cycles remove/add cycles"
}

step "ssh-agent -P, ssh-add -s, -e and -s again, logins through the agent, a host key through it, $cycles remove/add cycles"
for way in "${ways[@]}"; do
  # As from a session without LD_LIBRARY_PATH: the module is found in the system's folder.
  start_agent "agent-$way" "$libdir/pkcs11/*,$(dirname "$(readlink -f "$softhsm")")/*" env -u LD_LIBRARY_PATH ssh-agent
  run "$work/add.txt" add -s "${module[$way]}"
  expect "$work/add.txt" '^Card added' "$way: ssh-add -s did not add the token"
  [ "$(asked)" = "Enter passphrase for PKCS#11: " ] || fail "$way: ssh-add -s did not ask for the PIN"
  run "$work/listed.txt" add -L
  cut -d' ' -f1,2 "$work/listed.txt" | sort >"$work/listed.sorted"
  printf '%s\n%s\n' "$rsa_key" "$ecdsa_key" | sort | cmp -s - "$work/listed.sorted" ||
    fail "$way: the agent does not hold the token's two keys"
  logins_through_agent 1 2 "$way"

  run "$work/removed.txt" add -e "${module[$way]}"
  expect "$work/removed.txt" '^Card removed' "$way: ssh-add -e did not remove the token"
  status=0; add -l >"$work/empty.txt" 2>&1 || status=$?
  expect "$work/empty.txt" 'The agent has no identities' "$way: the keys stay in the agent after ssh-add -e"
  status=0; login "$work/gone.txt" rsa -o IdentityAgent="$SSH_AUTH_SOCK" || status=$?
  [ "$status" != 0 ] && ! grep -q '^logged in' "$work/gone.txt" || fail "$way: a login through the agent worked with the token removed"

  # The agent's helper finalises the module and loads it again in the same process.
  run "$work/again.txt" add -s "${module[$way]}"
  expect "$work/again.txt" '^Card added' "$way: ssh-add -s after -e did not add the token again"
  asked >/dev/null
  run "$work/listed.txt" add -L
  [ "$(grep -c . "$work/listed.txt")" = 2 ] || fail "$way: the agent does not hold two keys again"
  logins_through_agent 3 8 "$way"
  host_key_through_agent "$way"
  add_remove_cycles "$way"
  stop_agent
done

echo
echo "passed"

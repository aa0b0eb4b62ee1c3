#!/usr/bin/env bash
# PyKCS11 (with /usr/bin/python3) through the wrapper, and SoftHSM2 alone where the wrapper
# answers otherwise by design: see pykcs11_host.py.
source "$(dirname "$0")/lib.sh"
host="$(dirname "$0")/pykcs11_host.py"
run "$work/direct.txt" /usr/bin/python3 "$host" direct "$softhsm" "$label" "$pin"
expect "$work/direct.txt" '^passed$' "SoftHSM2 alone does not answer as expected"
run "$work/wrapper.txt" /usr/bin/python3 "$host" wrapper "$wrapper" "$label" "$pin"
expect "$work/wrapper.txt" '^passed$' "the PyKCS11 host did not pass through the wrapper"

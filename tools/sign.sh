#!/usr/bin/env bash
# Signs kcwrap.dll and the MSI (or any PE or MSI file) with Authenticode, in place.
# Usage: tools/sign.sh -c CERT.pem -k KEY.pem [-r PASSWORD_FILE] [-t TIMESTAMP_URL] FILE...
#   CERT.pem  the signing certificate, followed by any intermediate certificates
#   KEY.pem   its private key; -r names a file holding the key's password
#   -t        an RFC 3161 time-stamping service, so that the signature outlives the certificate
# Check a signed file with: osslsigncode verify -CAfile ROOT.pem -in FILE
# A SHA256SUMS beside a signed file that lists it gets the signed file's new sum.
set -euo pipefail

usage() { sed -n '3,6s/^# \{0,1\}//p' "$0" >&2; exit 2; }

cert= key= password_file= timestamp=
while getopts c:k:r:t:h option; do
  case $option in
    c) cert=$OPTARG ;;
    k) key=$OPTARG ;;
    r) password_file=$OPTARG ;;
    t) timestamp=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ -n "$cert" ] && [ -n "$key" ] && [ $# -gt 0 ] || usage
command -v osslsigncode >/dev/null || { echo "osslsigncode is needed (Debian package osslsigncode)" >&2; exit 1; }

options=(-certs "$cert" -key "$key" -h sha256 -n "Kelvora Cryptoki Wrapper")
[ -n "$password_file" ] && options+=(-readpass "$password_file")
[ -n "$timestamp" ] && options+=(-ts "$timestamp")

# osslsigncode writes a new file only: each signed copy is made in a scratch folder and moved
# over the original once complete, so that a failure leaves the original untouched.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for file in "$@"; do
  [ -f "$file" ] || { echo "no such file: $file" >&2; exit 1; }
  signed="$scratch/$(basename "$file")"
  if ! osslsigncode sign "${options[@]}" -in "$file" -out "$signed" >/dev/null; then
    echo "signing failed: $file" >&2
    exit 1
  fi
  chmod --reference="$file" "$signed"
  mv -f "$signed" "$file"
  echo "signed: $file"
  sums="$(dirname "$file")/SHA256SUMS"
  name=$(basename "$file")
  if [ -f "$sums" ] && awk -v n="$name" '$2 == n { found = 1 } END { exit !found }' "$sums"; then
    sum=$(sha256sum "$file" | cut -d' ' -f1)
    awk -v n="$name" -v s="$sum" '$2 == n { print s "  " n; next } { print }' "$sums" >"$scratch/SHA256SUMS"
    cat "$scratch/SHA256SUMS" >"$sums"
    echo "new sum in: $sums"
  fi
done

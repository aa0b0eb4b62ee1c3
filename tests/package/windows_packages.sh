#!/usr/bin/env bash
# Tests of the Windows packages, run by CTest in the Windows build.
# Usage: windows_packages.sh make BUILD_DIR OUT_DIR     cpack's .zip and .msi into OUT_DIR
#        windows_packages.sh contents OUT_DIR VERSION   what the .zip and the .msi install
#        windows_packages.sh sign OUT_DIR DLL           tools/sign.sh with a throwaway certificate
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/package_lib.sh"

make_packages() {
  local build=$1 out=$2
  rm -rf "$out" && mkdir -p "$out"
  cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack failed"; }
  rm -rf "$out/_CPack_Packages"
  ls "$out"/*.zip "$out"/*.msi >/dev/null || fail "cpack made no .zip or no .msi"
}

contents() {
  local out=$1 version=$2 zip msi
  zip=$(one_file "$out" "kcwrap-$version-win64.zip")
  msi=$(one_file "$out" "kcwrap-$version-win64.msi")
  step "the zip holds kcwrap.dll under bin/ and the README"
  unzip -l "$zip" | tee "$work/zip.txt"
  expect "$work/zip.txt" " kcwrap-$version-win64/bin/kcwrap\.dll$" "kcwrap.dll is not under bin/"
  expect "$work/zip.txt" " kcwrap-$version-win64/README\.md$" "the README is missing"
  expect_not "$work/zip.txt" '\.dll\.a$|\.lib$' "the zip carries an import library"
  expect "$work/zip.txt" " kcwrap-$version-win64/bin/kcwrap-info\.exe$" "kcwrap-info.exe is not beside kcwrap.dll"
  step "the zip's DLL carries the version resource"
  (cd "$work" && unzip -q "$zip" "kcwrap-$version-win64/bin/kcwrap.dll")
  /usr/bin/python3 "$here/check_version_resource.py" "$work/kcwrap-$version-win64/bin/kcwrap.dll" \
    "$version" "Kelvora Cryptoki Wrapper" kcwrap.dll || fail "the packaged DLL's version resource"

  step "the MSI installs kcwrap.dll into the program-files folder"
  msi_table "$msi" File | tee "$work/file.txt"
  msi_table "$msi" Component >"$work/component.txt"
  msi_table "$msi" Directory >"$work/directory.txt"
  msi_table "$msi" Property >"$work/property.txt"
  # File table: File, Component_, FileName, ... ; the DLL's component, its folder, that folder's parent.
  local component folder parent
  component=$(awk -F'\t' '$3 == "kcwrap.dll" { print $2 }' "$work/file.txt")
  [ -n "$component" ] || fail "the MSI has no file kcwrap.dll"
  folder=$(awk -F'\t' -v c="$component" '$1 == c { print $3 }' "$work/component.txt")
  parent=$(awk -F'\t' -v d="$folder" '$1 == d { print $2 }' "$work/directory.txt")
  echo "kcwrap.dll: component $component, folder $folder in $parent"
  [ "$parent" = ProgramFiles64Folder ] || fail "kcwrap.dll goes to $folder in '$parent', not into the 64-bit program files"
  expect "$work/property.txt" "^ProductVersion"$'\t'"$version$" "the MSI's product version is not $version"
  expect "$work/property.txt" "^ProductName"$'\t'"Kelvora Cryptoki Wrapper$" "the MSI's product name"
  msiextract -C "$work/msi" "$msi" >/dev/null
  local extracted
  extracted=$(find "$work/msi" -name kcwrap.dll)
  [ -n "$extracted" ] || fail "msiextract found no kcwrap.dll"
  echo "extracted: ${extracted#$work/msi/}"
  # msiextract drops the name of the standard folder (ProgramFiles64Folder), checked above.
  case $extracted in "$work/msi/kcwrap/kcwrap.dll") ;; *) fail "kcwrap.dll extracts to $extracted" ;; esac
  /usr/bin/python3 "$here/check_version_resource.py" "$extracted" "$version" "Kelvora Cryptoki Wrapper" kcwrap.dll ||
    fail "the version resource of the MSI's DLL"
  [ -f "$work/msi/kcwrap/kcwrap-info.exe" ] || fail "the MSI does not install kcwrap-info.exe beside kcwrap.dll"
  info_from_zip "$zip" "$version"
}

# kcwrap-info.exe from the zip, under Wine: it loads the zip's kcwrap.dll beside it, and with no
# token module anywhere it says so with its exit code.
info_from_zip() {
  local zip=$1 version=$2 status=0 bin
  step "kcwrap-info.exe from the zip loads the DLL beside it"
  (cd "$work" && unzip -q -o "$zip" "kcwrap-$version-win64/bin/kcwrap-info.exe")
  bin="$work/kcwrap-$version-win64/bin"
  (cd "$bin" && timeout 120 /usr/lib/wine/wine64 kcwrap-info.exe) >"$work/info.txt" 2>&1 || status=$?
  tr -d '\r' <"$work/info.txt" >"$work/info-lf.txt"
  cat "$work/info-lf.txt"
  [ "$status" = 3 ] || fail "kcwrap-info.exe exited with $status, not 3 (no token module)"
  expect "$work/info-lf.txt" "^Wrapper: .*[\\]bin[\\]kcwrap\.dll, version $version\.0 \(file version\)" "kcwrap-info.exe did not load the zip's DLL"
}

sign() {
  local out=$1 dll=$2 msi
  msi=$(one_file "$out" "kcwrap-*-win64.msi")
  cp "$dll" "$msi" "$work/"
  step "a throwaway code-signing certificate"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kcwrap test signer" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null || fail "openssl could not make a certificate"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=someone else" \
    -keyout "$work/other-key.pem" -out "$work/other.pem" 2>/dev/null || fail "openssl could not make a certificate"
  local file name
  for file in "$work/$(basename "$dll")" "$work/$(basename "$msi")"; do
    name=$(basename "$file")
    step "sign and verify $name"
    osslsigncode verify -CAfile "$work/cert.pem" -in "$file" >"$work/unsigned.txt" 2>&1 &&
      fail "$name verifies before it is signed"
    "$root/tools/sign.sh" -c "$work/cert.pem" -k "$work/key.pem" "$file" | tee "$work/sign.txt"
    expect "$work/sign.txt" "^signed: " "sign.sh did not report the signature"
    osslsigncode verify -CAfile "$work/cert.pem" -in "$file" >"$work/verify.txt" 2>&1 ||
      { cat "$work/verify.txt"; fail "the signature of $name does not verify"; }
    expect "$work/verify.txt" "Signature verification: ok" "no verified signature on $name"
    expect "$work/verify.txt" "Subject: /CN=kcwrap test signer" "$name is not signed by the given certificate"
    expect "$work/verify.txt" "Text description: Kelvora Cryptoki Wrapper" "the signature does not name the product"
    grep -E 'Signature verification|Subject|Text description' "$work/verify.txt" | sort -u
    # The signature holds only for its own trust anchor and its own bytes.
    osslsigncode verify -CAfile "$work/other.pem" -in "$file" >/dev/null 2>&1 &&
      fail "$name verifies against a certificate that did not sign it"
    cp "$file" "$work/tampered"
    printf 'X' | dd of="$work/tampered" bs=1 seek=1200 conv=notrunc 2>/dev/null
    osslsigncode verify -CAfile "$work/cert.pem" -in "$work/tampered" >/dev/null 2>&1 &&
      fail "a changed copy of $name still verifies"
    echo "a changed copy and a foreign trust anchor are refused"
  done
  case $(basename "$dll") in
    kcwrap.dll) /usr/bin/python3 "$here/check_version_resource.py" "$work/kcwrap.dll" \
                  "$(version_of_msi "$work/$(basename "$msi")")" "Kelvora Cryptoki Wrapper" kcwrap.dll >/dev/null ||
                  fail "signing broke the version resource" ;;
  esac
}

# msi_table MSI TABLE: the table as tab-separated lines (msiinfo ends them with CR LF).
msi_table() { msiinfo export "$1" "$2" | tr -d '\r'; }
version_of_msi() { msi_table "$1" Property | awk -F'\t' '$1 == "ProductVersion" { print $2 }'; }

command=${1:-}
shift || true
case $command in
  make) make_packages "$@" ;;
  contents) contents "$@" ;;
  sign) sign "$@" ;;
  *) fail "usage: $0 make|contents|sign ..." ;;
esac
echo "passed"

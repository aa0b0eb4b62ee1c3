#!/usr/bin/env bash
# Tests of the Windows packages, run by CTest in the Windows build.
# Usage: windows_packages.sh make BUILD_DIR OUT_DIR     cpack's .zip and .msi into OUT_DIR
#        windows_packages.sh contents OUT_DIR VERSION   what the .zip and the .msi install
#        windows_packages.sh sign OUT_DIR DLL PROGRAM   tools/sign.sh with a certificate of a
#                                                       throwaway CA; the signed DLL under Wine
#        windows_packages.sh upgrade OUT_DIR VERSION BUILD_DIR
#                                  the MSI of VERSION and one of a later version, under Wine
#        windows_packages.sh stripped OUT_DIR VERSION   the shipped binaries carry no debug
#                                  information; the debug archive holds it, named by each binary
#        windows_packages.sh leftovers OUT_DIR BUILD_DIR SOURCE_DIR
#                                  nothing but the packages and their sums in cpack's folder
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/package_lib.sh"

make_packages() {
  local build=$1 out=$2
  rm -rf "$out" && mkdir -p "$out"
  # The log stays out of the packages' folder, which the leftovers test reads.
  cpack --config "$build/CPackConfig.cmake" -B "$out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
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
  expect "$work/zip.txt" " kcwrap-$version-win64/bin/LICENSE$" "the licence is not beside kcwrap.dll"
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
  cmp "$work/msi/kcwrap/LICENSE" "$root/LICENSE" || fail "the MSI does not install the licence beside kcwrap.dll"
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
  expect "$work/info-lf.txt" "^Wrapper: .*[\\]bin[\\]kcwrap\.dll, version $version\.0," "kcwrap-info.exe did not load the zip's DLL"
}

sign() {
  local out=$1 dll=$2 program=$3 msi
  msi=$(one_file "$out" "kcwrap-*-win64.msi")
  cp "$dll" "$msi" "$work/"
  step "a throwaway CA and a code-signing certificate it issues"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kcwrap test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$work/ca-key.pem" -out "$work/ca.pem" 2>/dev/null || fail "openssl could not make the CA"
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=kcwrap test signer" \
    -keyout "$work/key.pem" -out "$work/signer.csr" 2>/dev/null || fail "openssl could not make a request"
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=codeSigning" >"$work/signer.ext"
  openssl x509 -req -in "$work/signer.csr" -CA "$work/ca.pem" -CAkey "$work/ca-key.pem" -CAcreateserial \
    -days 2 -extfile "$work/signer.ext" -out "$work/cert.pem" 2>/dev/null || fail "the CA could not issue the certificate"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=someone else" \
    -keyout "$work/other-key.pem" -out "$work/other.pem" 2>/dev/null || fail "openssl could not make a certificate"
  # The packages' sums beside the copies, as cpack wrote them.
  (cd "$work" && sha256sum "$(basename "$dll")" "$(basename "$msi")" >SHA256SUMS)
  local file name
  for file in "$work/$(basename "$dll")" "$work/$(basename "$msi")"; do
    name=$(basename "$file")
    step "sign and verify $name"
    osslsigncode verify -CAfile "$work/ca.pem" -in "$file" >"$work/unsigned.txt" 2>&1 &&
      fail "$name verifies before it is signed"
    "$root/tools/sign.sh" -c "$work/cert.pem" -k "$work/key.pem" "$file" | tee "$work/sign.txt"
    expect "$work/sign.txt" "^signed: " "sign.sh did not report the signature"
    (cd "$work" && sha256sum --strict -c SHA256SUMS) || fail "SHA256SUMS does not hold the sum of the signed $name"
    osslsigncode verify -CAfile "$work/ca.pem" -in "$file" >"$work/verify.txt" 2>&1 ||
      { cat "$work/verify.txt"; fail "the signature of $name does not verify"; }
    expect "$work/verify.txt" "Signature verification: ok" "no verified signature on $name"
    expect "$work/verify.txt" "Subject: /CN=kcwrap test signer" "$name is not signed by the given certificate"
    expect "$work/verify.txt" "Issuer ?: /CN=kcwrap test CA" "the signer's certificate is not the CA's"
    expect "$work/verify.txt" "Text description: Kelvora Cryptoki Wrapper" "the signature does not name the product"
    grep -E 'Signature verification|Subject|Text description' "$work/verify.txt" | sort -u
    # The signature holds only for its own trust anchor and its own bytes.
    osslsigncode verify -CAfile "$work/other.pem" -in "$file" >/dev/null 2>&1 &&
      fail "$name verifies against a certificate that did not sign it"
    cp "$file" "$work/tampered"
    printf 'X' | dd of="$work/tampered" bs=1 seek=1200 conv=notrunc 2>/dev/null
    osslsigncode verify -CAfile "$work/ca.pem" -in "$work/tampered" >/dev/null 2>&1 &&
      fail "a changed copy of $name still verifies"
    echo "a changed copy and a foreign trust anchor are refused"
  done
  case $(basename "$dll") in
    kcwrap.dll) /usr/bin/python3 "$here/check_version_resource.py" "$work/kcwrap.dll" \
                  "$(version_of_msi "$work/$(basename "$msi")")" "Kelvora Cryptoki Wrapper" kcwrap.dll >/dev/null ||
                  fail "signing broke the version resource" ;;
  esac

  step "the signed DLL loads under Wine"
  mkdir -p "$work/signed"
  cp "$work/$(basename "$dll")" "$program" "$work/signed/"
  local status=0
  (cd "$work/signed" && timeout 120 setarch x86_64 -R /usr/lib/wine/wine64 "$(basename "$program")") \
    >"$work/signed-info.txt" 2>&1 || status=$?
  tr -d '\r' <"$work/signed-info.txt" | tee "$work/signed-info-lf.txt"
  # 3: the wrapper loaded and answered, and no token module was found.
  [ "$status" = 3 ] || fail "kcwrap-info.exe beside the signed DLL exited with $status, not 3"
  expect "$work/signed-info-lf.txt" "^Wrapper: .*[\\]signed[\\]kcwrap\.dll, version " "the signed DLL did not load"
}

# The package of VERSION and one made from the same build with the next minor version, which
# differs from it in the version alone, installed and removed with msiexec in a Wine prefix of
# their own: the later one replaces the earlier, the earlier is refused over the later, and the
# uninstall leaves nothing behind.
upgrade() {
  local out=$1 version=$2 build=$3 older newer again later major minor patch
  older=$(one_file "$out" "kcwrap-$version-win64.msi")
  IFS=. read -r major minor patch <<<"$version"
  later="$major.$((minor + 1)).${patch:-0}"
  step "an MSI of version $later from the same build"
  cpack --config "$build/CPackConfig.cmake" -G ZIP -D CPACK_PACKAGE_VERSION="$later" \
    -D CPACK_PACKAGE_FILE_NAME="kcwrap-$later-win64" -B "$work/later" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
  newer=$(one_file "$work/later" "kcwrap-$later-win64.msi")
  [ "$(version_of_msi "$newer")" = "$later" ] || fail "the later MSI's product version is not $later"
  [ "$(msi_property "$newer" UpgradeCode)" = "$(msi_property "$older" UpgradeCode)" ] ||
    fail "the two MSIs have different upgrade codes"
  step "an MSI of version $version made again"
  cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$work/again" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
  again=$(one_file "$work/again" "kcwrap-$version-win64.msi")
  echo "product codes: $version $(msi_property "$older" ProductCode), again $(msi_property "$again" ProductCode), $later $(msi_property "$newer" ProductCode)"
  [ "$(msi_property "$again" ProductCode)" = "$(msi_property "$older" ProductCode)" ] ||
    fail "two MSIs of version $version are different products"
  [ "$(msi_property "$newer" ProductCode)" != "$(msi_property "$older" ProductCode)" ] ||
    fail "the MSIs of $version and $later are one product"

  export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # The prefix's server and background processes end before the folder goes.
  trap '"$wineserver" -k </dev/null >/dev/null 2>&1; "$wineserver" -w </dev/null >/dev/null 2>&1; rm -rf "$work"' EXIT
  "$wine" wineboot </dev/null >>"$work/wine.log" 2>&1 || { cat "$work/wine.log"; fail "wineboot failed"; }
  local folder="$WINEPREFIX/drive_c/Program Files/kcwrap"

  step "install $version"
  msiexec /i "$older" || fail "msiexec /i of $version failed ($status)"
  expect_entries "$version"
  step "install the other MSI of $version over it"
  # The same product: Windows repairs it or refuses the second package (1638, another package of
  # this product is installed); either way the installed programs list it once.
  msiexec /i "$again" || [ "$status" = $((1638 & 255)) ] || fail "msiexec /i of $version again failed ($status)"
  echo "answered $status"
  expect_entries "$version"
  step "install $later over it"
  msiexec /i "$newer" || fail "msiexec /i of $later failed ($status)"
  expect_entries "$later"
  [ -f "$folder/kcwrap.dll" ] || fail "kcwrap.dll is not installed"
  step "install $version over $later"
  # 1603, the installation failed; the Unix exit status keeps its low byte.
  msiexec /i "$older" && fail "the earlier package installed over the later one"
  [ "$status" = $((1603 & 255)) ] || fail "msiexec answered $status, not 1603, to the earlier package"
  echo "refused ($status)"
  expect_entries "$later"
  [ -f "$folder/kcwrap.dll" ] || fail "the refused package took kcwrap.dll away"
  # Windows shows this text when it refuses the earlier package; Wine's msiexec logs no text.
  step "the refusal's message"
  msi_table "$older" LaunchCondition | tee "$work/launch.txt"
  expect "$work/launch.txt" "^NOT WIX_DOWNGRADE_DETECTED"$'\t'"A newer version of \[ProductName\] is already installed\.$" \
    "no launch condition refuses a downgrade with a message"
  step "uninstall $later"
  msiexec /x "$newer" || fail "msiexec /x of $later failed ($status)"
  expect_entries ""
  [ ! -e "$folder" ] || { ls -la "$folder"; fail "the uninstall left $folder behind"; }
  echo "nothing left in Program Files"
}

# The binaries as shipped, from the zip and from the MSI: no debug section and no COFF symbol
# table in any, and each names its debug file by a .gnu_debuglink whose CRC is that of the file
# of that name in the debug archive.
stripped() {
  local out=$1 version=$2 zip msi debug
  zip=$(one_file "$out" "kcwrap-$version-win64.zip")
  msi=$(one_file "$out" "kcwrap-$version-win64.msi")
  mkdir -p "$work/zip" "$work/msi" "$work/debug"
  (cd "$work/zip" && unzip -q "$zip")
  msiextract -C "$work/msi" "$msi" >/dev/null
  local failures=0 file name sections symbols link crc actual
  step "the debug archive"
  debug="$out/kcwrap-$version-win64-debug.zip"
  if [ -f "$debug" ]; then
    unzip -l "$debug"
    (cd "$work/debug" && unzip -q "$debug")
  else
    echo "FAILED: no kcwrap-$version-win64-debug.zip beside the packages"
    failures=$((failures + 1))
  fi
  for file in "$work/zip/kcwrap-$version-win64/bin/kcwrap.dll" "$work/zip/kcwrap-$version-win64/bin/kcwrap-info.exe" \
              "$work/msi/kcwrap/kcwrap.dll" "$work/msi/kcwrap/kcwrap-info.exe"; do
    name=${file#$work/}
    step "$name"
    [ -f "$file" ] || fail "$name is not in its package"
    ls -l "$file" | awk '{ print $5, "bytes" }'
    sections=$(x86_64-w64-mingw32-objdump -h "$file" | awk '$2 ~ /^\.(debug|zdebug)/ { print $2 }' | paste -sd ' ')
    symbols=$(x86_64-w64-mingw32-objdump -t "$file" | grep -c '^\[' || true)
    echo "debug sections: ${sections:-none}; COFF symbols: $symbols"
    [ -z "$sections" ] || { echo "FAILED: $name carries debug sections"; failures=$((failures + 1)); }
    [ "$symbols" = 0 ] || { echo "FAILED: $name carries a COFF symbol table"; failures=$((failures + 1)); }
    # .gnu_debuglink: the debug file's name and its CRC-32.
    x86_64-w64-mingw32-objdump --dwarf=links "$file" >"$work/link.txt" 2>/dev/null || true
    link=$(sed -n 's/^ *Separate debug info file: //p' "$work/link.txt" | head -n 1)
    crc=$(sed -n 's/^ *CRC value: //p' "$work/link.txt" | head -n 1)
    if [ -z "$link" ] || [ -z "$crc" ]; then
      echo "FAILED: $name names no debug file"; failures=$((failures + 1)); continue
    fi
    crc=$(printf '%08x' "$crc")
    actual=$(/usr/bin/python3 -c 'import os, sys, zlib
found = [os.path.join(d, sys.argv[1]) for d, _, files in os.walk(sys.argv[2]) if sys.argv[1] in files]
print("%08x" % zlib.crc32(open(found[0], "rb").read()) if found else "missing")' "$link" "$work/debug")
    echo "debug file: $link, CRC $crc; in the debug archive: $actual"
    [ "$crc" = "$actual" ] ||
      { echo "FAILED: the debug archive has no $link of the CRC $name names"; failures=$((failures + 1)); }
    # Unpacked in the zip's place, the debug archive puts the file beside the zip's program.
    case $name in
      zip/*) [ -f "$work/debug/$(dirname "${name#zip/}")/$link" ] ||
               { echo "FAILED: the debug archive does not put $link beside ${name#zip/}"; failures=$((failures + 1)); } ;;
    esac
  done
  step "the debug files hold the debug information"
  for name in kcwrap.dll.debug kcwrap-info.exe.debug; do
    file=$(find "$work/debug" -name "$name" -print -quit)
    if [ -z "$file" ]; then
      echo "FAILED: the debug archive has no $name"; failures=$((failures + 1)); continue
    fi
    sections=$(x86_64-w64-mingw32-objdump -h "$file" | awk '$2 == ".debug_info"' | wc -l)
    echo "$name: .debug_info $([ "$sections" = 1 ] && echo present || echo missing)"
    [ "$sections" = 1 ] || { echo "FAILED: $name holds no debug information"; failures=$((failures + 1)); }
  done
  [ "$failures" = 0 ] || fail "$failures checks of the shipped binaries failed"
}

# What cpack leaves beside the packages: the packages and SHA256SUMS, and nothing that holds the
# path of the build or of the sources (the External generator's description of the staged tree
# did: kcwrap-VERSION-win64.json).
leftovers() {
  local out=$1 build=$2 source=$3 file name found=0
  step "the files in $out"
  ls -la "$out"
  for file in "$out"/* "$out"/.[!.]*; do
    [ -e "$file" ] || continue
    name=$(basename "$file")
    case $name in
      kcwrap-*-win64.zip | kcwrap-*-win64-debug.zip | kcwrap-*-win64.msi | SHA256SUMS) ;;
      *) echo "FAILED: $name is no package"; found=$((found + 1)) ;;
    esac
    if grep -qsF -e "$build" -e "$source" "$file"; then
      echo "FAILED: $name holds the path of the build or of the sources:"
      grep -aoF -e "$build" -e "$source" "$file" | sort | uniq -c
      found=$((found + 1))
    fi
  done
  [ "$found" = 0 ] || fail "cpack left $found files beside the packages that should not be there"
  echo "only the packages and their sums"
}

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
# msiexec ACTION FILE: runs it quietly; its exit status in $status.
msiexec() {
  local windows_path="Z:${2//\//\\}"
  status=0
  "$wine" msiexec "$1" "$windows_path" /qn </dev/null >>"$work/wine.log" 2>&1 || status=$?
  return "$status"
}
# expect_entries VERSIONS: the installed programs list kcwrap with exactly these versions.
expect_entries() {
  # The key may not be there at all; an entry that should be is missed below.
  { "$wine" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s </dev/null 2>>"$work/wine.log" ||
      true; } | tr -d '\r' >"$work/uninstall.txt"
  # Each entry's key, then its values, four blanks in: "    DisplayName    REG_SZ    ...".
  local found
  found=$(awk '/^HKEY/ { key = $0; name[key] = ""; version[key] = "" }
               $1 == "DisplayName" { sub(/^ *DisplayName +REG_SZ +/, ""); name[key] = $0 }
               $1 == "DisplayVersion" { version[key] = $3 }
               END { for (k in name) if (name[k] == "Kelvora Cryptoki Wrapper") print version[k] }' \
            "$work/uninstall.txt" | sort | paste -sd ' ')
  echo "installed: ${found:-nothing}"
  [ "$found" = "$1" ] || { cat "$work/uninstall.txt"; fail "the installed programs list kcwrap '${found}', not '$1'"; }
}

# msi_table MSI TABLE: the table as tab-separated lines (msiinfo ends them with CR LF).
msi_table() { msiinfo export "$1" "$2" | tr -d '\r'; }
version_of_msi() { msi_property "$1" ProductVersion; }
msi_property() { msi_table "$1" Property | awk -F'\t' -v p="$2" '$1 == p { print $2 }'; }

command=${1:-}
shift || true
case $command in
  make) make_packages "$@" ;;
  contents) contents "$@" ;;
  sign) sign "$@" ;;
  upgrade) upgrade "$@" ;;
  stripped) stripped "$@" ;;
  leftovers) leftovers "$@" ;;
  *) fail "usage: $0 make|contents|sign|upgrade|stripped|leftovers ..." ;;
esac
echo "passed"

#!/usr/bin/env bash
# Tests of the Linux packages, run by CTest in the Linux build.
# Usage: linux_packages.sh make BUILD_DIR OUT_DIR                  cpack's .deb and .tar.gz into OUT_DIR
#        linux_packages.sh deb OUT_DIR VERSION LIBDIR              the .deb's fields and files, and a
#                                                                  real client loading the library from it
#        linux_packages.sh tarball OUT_DIR VERSION LIBDIR          the .tar.gz's files
#        linux_packages.sh lintian OUT_DIR VERSION                 lintian finds no error and no
#                                                                  warning in the .deb, and its
#                                                                  documents are there, as Debian asks
# LIBDIR is the configured library folder relative to the prefix (lib/x86_64-linux-gnu on Debian).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

make_packages() {
  source "$here/package_lib.sh"
  local build=$1 out=$2
  rm -rf "$out" && mkdir -p "$out"
  cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack failed"; }
  rm -rf "$out/_CPack_Packages"
  ls "$out"/*.deb "$out"/*.tar.gz
}

deb() {
  local out=$1 version=$2 libdir=$3 deb
  # A SoftHSM2 token and the library path to it, as for the interoperability tests.
  KCWRAP_LIBRARY=unused source "$here/../interop/lib.sh"
  deb=$(ls "$out"/kcwrap_"$version"_*.deb)
  step "the package's fields"
  dpkg-deb -f "$deb" >"$work/control.txt"
  cat "$work/control.txt"
  expect "$work/control.txt" '^Package: kcwrap$' "the package name"
  expect "$work/control.txt" "^Version: $version$" "the package version is not the project's"
  expect "$work/control.txt" '^Description: Kelvora Cryptoki Wrapper$' "the short description"
  expect "$work/control.txt" '^Depends: .*libc6' "the dependencies are not declared"
  expect "$work/control.txt" '^Depends: .*libstdc\+\+6' "the dependency on the C++ runtime is not declared"

  step "the package's files"
  dpkg-deb -c "$deb" | tee "$work/files.txt"
  local module="/usr/$libdir/pkcs11/libkcwrap.so"
  expect "$work/files.txt" " \.$module$" "the library is not in the PKCS #11 module folder"
  expect "$work/files.txt" ' \./usr/share/p11-kit/modules/kcwrap\.module$' "no p11-kit module file"
  expect "$work/files.txt" ' \./usr/bin/kcwrap-info$' "kcwrap-info is not in /usr/bin"
  expect "$work/files.txt" ' \./usr/share/man/man1/kcwrap-info\.1\.gz$' "no manual page of kcwrap-info"

  step "the p11-kit module file names the installed library and enables it in no program"
  dpkg-deb -x "$deb" "$work/root"
  local module_file="$work/root/usr/share/p11-kit/modules/kcwrap.module"
  grep -v '^#' "$module_file"
  expect "$module_file" "^module: $module$" "the module file does not name $module"
  expect "$module_file" '^enable-in:[[:space:]]*$' "the module file enables the wrapper for some program"
  # Its example of enabling it must reach Debian's own Firefox, which p11-kit knows as firefox-esr.
  expect "$module_file" '^#.*"enable-in: [^"]*\bfirefox-esr\b' "the module file's example does not enable the wrapper in Debian's Firefox ESR"

  step "pkcs11-tool loads the library from the unpacked package"
  run "$work/info.txt" pkcs11-tool --module "$work/root$module" --show-info
  expect "$work/info.txt" 'Kelvora Cryptoki Wrapper' "the installed library is not the wrapper"
  run "$work/slots.txt" pkcs11-tool --module "$work/root$module" --list-token-slots
  expect "$work/slots.txt" "token label +: $label" "the installed library does not reach the token"
  expect "$work/slots.txt" 'pin min/max *: *0/8' "the installed library does not report the wrapper's PIN lengths"

  step "kcwrap-info from the package finds the package's wrapper and the token"
  local status=0
  "$work/root/usr/bin/kcwrap-info" >"$work/kcwrap-info.txt" 2>&1 || status=$?
  cat "$work/kcwrap-info.txt"
  [ "$status" = 0 ] || fail "kcwrap-info from the package exited with $status"
  expect "$work/kcwrap-info.txt" "^Wrapper: $work/root$module, version $version," "kcwrap-info did not load the package's wrapper"
  expect "$work/kcwrap-info.txt" "^  Loaded: yes, $work/lib/libvbpcore1\.so$" "kcwrap-info does not name the token module on the library path"
  expect "$work/kcwrap-info.txt" "Token: label \"$label\"" "kcwrap-info does not show the token"
}

tarball() {
  source "$here/package_lib.sh"
  local out=$1 version=$2 libdir=$3 tarball
  tarball=$(one_file "$out" "kcwrap-$version-Linux.tar.gz")
  tar tzf "$tarball" | tee "$work/files.txt"
  expect "$work/files.txt" "^kcwrap-$version-Linux/$libdir/pkcs11/libkcwrap\.so$" "the library is not in its PKCS #11 module folder"
  expect "$work/files.txt" "^kcwrap-$version-Linux/share/p11-kit/modules/kcwrap\.module$" "no p11-kit module file"
  expect "$work/files.txt" "^kcwrap-$version-Linux/share/doc/kcwrap/README\.md$" "no README"
  expect "$work/files.txt" "^kcwrap-$version-Linux/bin/kcwrap-info$" "no kcwrap-info"
  expect "$work/files.txt" "^kcwrap-$version-Linux/share/doc/kcwrap/LICENSE$" "no LICENSE"
  expect "$work/files.txt" "^kcwrap-$version-Linux/share/man/man1/kcwrap-info\.1\.gz$" "no manual page"
}

lintian_clean() {
  source "$here/package_lib.sh"
  local out=$1 version=$2 deb doc
  deb=$(one_file "$out" "kcwrap_${version}_*.deb")
  step "lintian at its default level"
  # Tags of the levels error and warning start with E: and W:; information (I:) is allowed.
  local status=0
  lintian --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1 || status=$?
  cat "$work/lintian.txt"
  expect_not "$work/lintian.txt" '^[EW]: ' "lintian finds errors or warnings in the .deb"
  [ "$status" = 0 ] || fail "lintian exited with $status"

  step "the licence, the changelog and the manual page"
  dpkg-deb -x "$deb" "$work/root"
  doc="$work/root/usr/share/doc/kcwrap"
  expect "$doc/copyright" '^Format: https://www\.debian\.org/doc/packaging-manuals/copyright-format/1\.0/$' "the copyright file is not machine-readable"
  expect "$doc/copyright" '^License: Expat$' "the copyright file does not give the licence"
  expect "$doc/copyright" '^ Permission is hereby granted, free of charge' "the copyright file lacks the licence's text"
  expect "$doc/copyright" '^Copyright: 2026 the kcwrap developers$' "the copyright holder"
  [ ! -e "$doc/LICENSE" ] || fail "the .deb carries LICENSE beside its copyright file"
  local manual="$work/root/usr/share/man/man1/kcwrap-info.1.gz" file
  for file in "$doc/changelog.gz" "$manual"; do
    # gzip -9n: maximum compression (flag byte 2) and no name nor time in the header.
    [ "$(od -An -tx1 -N10 "$file" | tr -d ' ')" = 1f8b0800000000000203 ] ||
      fail "$(basename "$file") is not compressed with gzip -9n: $(od -An -tx1 -N10 "$file")"
  done
  zcat "$doc/changelog.gz" >"$work/changelog"
  cat "$work/changelog"
  expect "$work/changelog" "^kcwrap \($version\) " "the changelog's entry is not of version $version"
  zcat "$manual" | grep -q '^\.TH ' || fail "the manual page is not a manual page"
}

command=${1:-}
shift || true
case $command in
  make) make_packages "$@" ;;
  deb) deb "$@" ;;
  tarball) tarball "$@" ;;
  lintian) lintian_clean "$@" ;;
  *) echo "usage: $0 make|deb|tarball|lintian ..." >&2; exit 2 ;;
esac
echo "passed"

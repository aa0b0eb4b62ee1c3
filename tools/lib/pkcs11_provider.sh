# Sourced by the tests that use OpenSSL 3's PKCS #11 provider.
#
# kc_pkcs11_provider DIR
#   Sets $kc_provider_modules to a folder holding the provider's pkcs11.so (for OPENSSL_MODULES):
#   the system's own if Debian's pkcs11-provider is installed, otherwise DIR/root/..., where the
#   package is unpacked once (later calls reuse it). Debian 12 has the package in its backports
#   suite only, so it is fetched from the backports suite of the Debian mirror that the system's
#   apt sources name, with that source's keyring, through apt-get with a sources list, package
#   lists and cache of its own in DIR: the system's apt configuration and state stay as they are,
#   and nothing is installed. Returns non-zero, saying why, if the provider cannot be had.
kc_pkcs11_provider() {
  local dir=$1 found
  found=$(find /usr/lib -path '*/ossl-modules/pkcs11.so' 2>/dev/null | head -n 1 || true)
  if [ -z "$found" ]; then
    found=$(find "$dir/root" -path '*/ossl-modules/pkcs11.so' 2>/dev/null | head -n 1 || true)
  fi
  if [ -z "$found" ]; then
    _kc_fetch_pkcs11_provider "$dir" || return 1
    found=$(find "$dir/root" -path '*/ossl-modules/pkcs11.so' 2>/dev/null | head -n 1 || true)
    [ -n "$found" ] || { echo "the pkcs11-provider package holds no ossl-modules/pkcs11.so" >&2; return 1; }
  fi
  kc_provider_modules=$(dirname "$found")
}

# The mirror and keyring of the system's source for its own release (deb822 .sources files and
# one-line .list files), as "URI KEYRING"; Debian's main mirror and archive keyring if none names it.
_kc_debian_source() {
  local codename=$1
  {
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null
    echo
  } | awk -v suite="$codename" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && uri != "" && !done) {
          print uri, (key == "" ? "-" : key); done = 1
        }
        types = ""; suites = ""; uri = ""; key = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]*#/ { next }
      tolower($1) == "types:" { $1 = ""; types = $0 }
      tolower($1) == "suites:" { $1 = ""; suites = $0 }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "signed-by:" { key = $2 }
      END { flush() }'
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk -v suite="$codename" '
      $1 != "deb" { next }
      {
        key = "-"; i = 2
        if ($2 ~ /^\[/) {
          for (; i <= NF; i++) {
            if ($i ~ /^\[?signed-by=/) { key = $i; sub(/^\[?signed-by=/, "", key); sub(/\]$/, "", key) }
            if ($i ~ /\]$/) { i++; break }
          }
        }
        if ($(i + 1) == suite) print $i, key
      }'
  echo "http://deb.debian.org/debian /usr/share/keyrings/debian-archive-keyring.gpg"
}

_kc_fetch_pkcs11_provider() {
  local dir=$1 codename source uri key
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  command -v apt-get >/dev/null && [ -n "$codename" ] ||
    { echo "OpenSSL's PKCS #11 provider is not installed, and this is not a Debian system to fetch it on" >&2; return 1; }
  source=$(_kc_debian_source "$codename" | head -n 1)
  uri=${source%% *}
  key=${source#* }
  rm -rf "$dir/apt" "$dir/root"
  mkdir -p "$dir/apt/sources.list.d" "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/root"
  : >"$dir/apt/sources.list"
  {
    echo "Types: deb"
    echo "URIs: $uri"
    echo "Suites: $codename-backports"
    echo "Components: main"
    [ "$key" = - ] || echo "Signed-By: $key"
  } >"$dir/apt/sources.list.d/backports.sources"
  # The downloads run as the caller (root's apt would hand them to its sandbox user, who cannot
  # write here), and the private folders need no lock.
  local options=(-o "Dir::Etc::SourceList=$dir/apt/sources.list" -o "Dir::Etc::SourceParts=$dir/apt/sources.list.d"
                 -o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache=$dir/apt/cache"
                 -o APT::Sandbox::User="$(id -un)" -o Debug::NoLocking=1)
  echo "fetching pkcs11-provider from $uri $codename-backports into $dir"
  apt-get "${options[@]}" -qq update >"$dir/apt/update.log" 2>&1 &&
    (cd "$dir/apt" && apt-get "${options[@]}" -qq download pkcs11-provider >"$dir/apt/download.log" 2>&1) ||
    { cat "$dir/apt/update.log" "$dir/apt/download.log" 2>/dev/null >&2
      echo "apt-get could not fetch pkcs11-provider from $uri $codename-backports" >&2; return 1; }
  dpkg-deb -x "$dir"/apt/pkcs11-provider_*.deb "$dir/root" ||
    { echo "dpkg-deb could not unpack pkcs11-provider" >&2; return 1; }
}

# Sourced by the scripts that talk to a real token through the wrapper.
#
# kc_softhsm_token DIR LABEL PIN SO_PIN
#   Makes a throwaway SoftHSM2 token labelled LABEL in DIR/tokens, with its configuration in DIR
#   (SOFTHSM2_CONF, exported), and DIR/lib/libvbpcore1.so, a link to SoftHSM2's module under the
#   name the wrapper loads its token module by; DIR/lib is for LD_LIBRARY_PATH. Sets $softhsm to
#   SoftHSM2's own module.
kc_softhsm_token() {
  local dir=$1 label=$2 pin=$3 so_pin=$4
  # A folder that the caller may not read (as nobody: a browser's folder of mode 700) makes find
  # fail, which must not stop the search.
  softhsm=$(find /usr/lib -name libsofthsm2.so -path '*softhsm*' 2>/dev/null | head -n 1 || true)
  [ -n "$softhsm" ] || { echo "SoftHSM2's module libsofthsm2.so was not found" >&2; exit 1; }
  mkdir -p "$dir/tokens" "$dir/lib"
  cat >"$dir/softhsm2.conf" <<CONF
directories.tokendir = $dir/tokens
objectstore.backend = file
log.level = ERROR
CONF
  export SOFTHSM2_CONF="$dir/softhsm2.conf"
  ln -s "$softhsm" "$dir/lib/libvbpcore1.so"
  softhsm2-util --init-token --free --label "$label" --so-pin "$so_pin" --pin "$pin" >/dev/null
}

#!/usr/bin/env bash
# Installs the build with cmake --install and packs it as a .deb, checks what
# each lays out, and runs the installed program.  As root the .deb is really
# installed with dpkg and removed again; otherwise it is unpacked.
#   tests/package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
expected='0.314159265358979323846264338327950288419716939937511e1'

check_run() {
  local digits
  digits=$("$1" 50 | tail -n 1)
  [ "$digits" = "$expected" ] || { echo "$1 printed $digits" >&2; exit 1; }
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/tallisk"
test -f "$work/prefix/share/man/man1/tallisk.1"
check_run "$work/prefix/bin/tallisk"

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/tallisk_*.deb)
contents=$(dpkg-deb -c "$deb")
grep -q ' ./usr/bin/tallisk$' <<<"$contents"
grep -q ' ./usr/share/man/man1/tallisk.1$' <<<"$contents"
dpkg-deb -f "$deb" Depends | grep -q libgmp10

if [ "$(id -u)" -eq 0 ]; then
  dpkg -i "$deb" >/dev/null
  check_run /usr/bin/tallisk
  dpkg -r tallisk >/dev/null
else
  dpkg-deb -x "$deb" "$work/unpacked"
  check_run "$work/unpacked/usr/bin/tallisk"
fi
echo "install and package: ok ($(basename "$deb"))"

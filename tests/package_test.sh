#!/usr/bin/env bash
# Installs the build with cmake --install into a temporary prefix and packs it
# as a .deb, checks what each lays out, and runs the installed program.  The
# .deb is unpacked into a temporary root, never installed: the system's
# packages, a tallisk among them, are left as they are.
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
test -f "$work/prefix/share/man/man1/tallisk.1.gz"
test -f "$work/prefix/share/doc/tallisk/copyright"
check_run "$work/prefix/bin/tallisk"

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/tallisk_*.deb)
contents=$(dpkg-deb -c "$deb")
grep -q ' ./usr/bin/tallisk$' <<<"$contents"
grep -q ' ./usr/share/man/man1/tallisk.1.gz$' <<<"$contents"
grep -q ' ./usr/share/doc/tallisk/copyright$' <<<"$contents"
grep -q ' ./usr/share/doc/tallisk/changelog.gz$' <<<"$contents"
dpkg-deb -f "$deb" Depends | grep -q libgmp10

# No error and no warning from lintian; the notes it may leave are in the
# README.
# lintian leaves temporaries in TMPDIR: give it one of its own.
mkdir "$work/tmp"
lint=$(TMPDIR="$work/tmp" lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
if grep -q '^[EW]:' <<<"$lint"; then
  echo "$lint" >&2
  exit 1
fi

dpkg-deb -x "$deb" "$work/unpacked"
check_run "$work/unpacked/usr/bin/tallisk"
echo "install and package: ok ($(basename "$deb"))"

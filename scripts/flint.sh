#!/usr/bin/env bash
# Sets up FLINT 3 with its small-prime FFT (fft_small) for tallisk's large
# products and prints the folder of its flint.pc, for PKG_CONFIG_PATH; prints
# an empty line when there is none to be had, and tallisk is built on GMP
# alone.  Progress and notices go to stderr.
#
# A FLINT 3 with fft_small that pkg-config finds is used as it is.  Otherwise
# FLINT is built once into ~/.cache/tallisk/flint-VERSION (or under
# $XDG_CACHE_HOME) from Debian's trixie source package: apt-get fetches it
# through a private configuration that adds the deb-src line, so the system's
# apt configuration is left alone, and checks it against the signed index.
# The build is for this machine's processor (-march=native, which is what
# turns fft_small on): it may not run on another.
set -euo pipefail
version=3.1.3
suite=trixie
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tallisk
prefix=$cache/flint-$version

note() { echo "flint: $*" >&2; }

has_fft_small() {  # the folder holding flint/flint-config.h
  grep -q '^#define FLINT_HAVE_FFT_SMALL' "$1/flint/flint-config.h" 2>/dev/null
}

if [ -f "$prefix/lib/pkgconfig/flint.pc" ] && has_fft_small "$prefix/include"; then
  echo "$prefix/lib/pkgconfig"
  exit 0
fi
if pkg-config --atleast-version=3.0 flint 2>/dev/null &&
  has_fft_small "$(pkg-config --variable=includedir flint)"; then
  echo ""
  exit 0
fi
for tool in apt-get cmake make cc; do
  if ! command -v "$tool" >/dev/null; then
    note "no $tool: building on GMP alone"
    echo ""
    exit 0
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main" \
  > "$work/sources.list"
apt_private=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/nonexistent
  -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User=root -qq)
note "fetching FLINT $version from Debian's $suite source package"
if ! apt-get "${apt_private[@]}" update >"$work/apt.log" 2>&1; then
  note "cannot read Debian's $suite sources (offline?): building on GMP alone"
  echo ""
  exit 0
fi
# Only the upstream tarball is needed; apt checks it against the .dsc, whose
# own hash the signed index holds.  Debian's packaging is not used.
(cd "$work/src" && apt-get "${apt_private[@]}" --download-only source "flint=$version-2" >>"$work/apt.log" 2>&1) || true
tarball=$work/src/flint_$version.orig.tar.gz
dsc=$work/src/flint_$version-2.dsc
if [ ! -f "$tarball" ] || [ ! -f "$dsc" ] ||
  ! grep -q "$(sha256sum "$tarball" | cut -d' ' -f1) $(stat -c %s "$tarball") flint_$version.orig.tar.gz" "$dsc"; then
  cat "$work/apt.log" >&2
  note "could not fetch and check FLINT $version's source: building on GMP alone"
  echo ""
  exit 0
fi

note "building FLINT $version into $prefix (about 1 minute on 16 cores, 8 on 2)"
tar -xzf "$tarball" -C "$work"
src=$work/flint-$version
cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
if ! grep -q "fft_small module is available - yes" "$work/configure.log"; then
  note "FLINT's configure found no fft_small on this processor (it needs AVX2 or NEON)"
  note "it would be no faster than GMP: building on GMP alone"
  echo ""
  exit 0
fi
cmake --build "$work/build" -j "$(nproc)" 2>&1 | tee "$work/build.log" |
  awk '/^\[ *[0-9]+%\]/ { p = substr($0, 2, 3) + 0; if (p >= last + 10) { last = p - p % 10; printf "flint: %d%%\n", last > "/dev/stderr" } }'
[ "${PIPESTATUS[0]}" -eq 0 ] || { tail -40 "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
# FLINT's CMake archive keeps only one of the objects that share a file name
# (there are many mul.c): make the static library again from every object,
# each under a name of its own.
mkdir "$work/objects"
(cd "$work/build/CMakeFiles/flint.dir" && find . -name '*.o' | while read -r f; do
  cp "$f" "$work/objects/$(echo "${f#./}" | tr '/' '_')"
done)
rm -f "$prefix/lib/libflint.a"
(cd "$work/objects" && ar rcs "$prefix/lib/libflint.a" ./*.o)
has_fft_small "$prefix/include" || { note "the installed FLINT has no fft_small"; exit 1; }
note "FLINT $version with fft_small is in $prefix"
echo "$prefix/lib/pkgconfig"

#!/usr/bin/env bash
# Sets up FLINT 3 with its small-prime FFT (fft_small) for tallisk's large
# products and prints the folder of its flint.pc, for PKG_CONFIG_PATH; prints
# an empty line when there is none to be had, and tallisk is then built on
# GMP alone.  FLINT is optional: whatever fails here, this script says why in
# one line on stderr (with the log's path where there is one) and exits 0.
#
# With TALLISK_FLINT_REQUIRED=1 (CI sets it) a FLINT that cannot be fetched,
# built or linked on a machine that should have one ends the script with exit
# 1; offline, or on a processor without AVX2 or NEON, it still builds on GMP.
#
# A FLINT 3 with fft_small that pkg-config finds, and that passes the smoke
# test below, is used as it is.  Otherwise FLINT is built once into
# $TALLISK_CACHE/flint (default ~/.cache/tallisk, or under $XDG_CACHE_HOME)
# from Debian's source package: FLINT 3.6.0 (sid or forky), else trixie's
# 3.1.3.  apt-get fetches it from the Debian archives that the machine's own
# apt configuration names (its mirror, its proxy), through a private list of
# deb-src lines for them, so the system's configuration is left alone; apt
# checks it against the index signed by Debian's archive key, and the
# tarball is checked against the .dsc.
#
# FLINT's thread pool is patched so that a worker that cannot start (a
# process limit reached) is left out instead of waited for forever.
#
# Beside it, in the same folder, GMP 6.3 from Debian's source package, built
# for this processor and checked by its own tests: flint.pc requires gmp, so
# a build on this folder takes both (the build on GMP alone keeps Debian's
# GMP, built for any x86-64, and the .deb is made from that one).
#
# The build is for this machine's processor (FLINT picks the -march for it,
# which is what turns fft_small on, and GMP its assembly): it may not run on
# another.  The cache is keyed by this script's hash, the compiler's version
# and the instruction sets the compiler sees here; a cache of another key is
# rebuilt.  It is built in a temporary folder beside its place and moved
# there whole, after a small program that calls what tallisk calls has been
# linked statically against it and run.
set -uo pipefail

cache=${TALLISK_CACHE:-${XDG_CACHE_HOME:-${HOME:-}/.cache}/tallisk}
prefix=$cache/flint
logs=$cache/logs
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")

. "$here/deps.sh"  # first_errors

note() { echo "flint: $*" >&2; }
gmp_alone() {  # the one line that says why, then the empty answer
  note "$*: building on GMP alone"
  echo ""
  exit 0
}
failed() {  # as gmp_alone, for what should not fail on a machine that can have FLINT
  if [ "${TALLISK_FLINT_REQUIRED:-0}" = 1 ]; then
    note "$* (TALLISK_FLINT_REQUIRED is set)"
    exit 1
  fi
  gmp_alone "$@"
}

# The key of this recipe on this machine: what the build depends on.
recipe_key() {
  echo "script $(sha256sum "$self" | cut -c1-64)"
  echo "compiler $(cc --version 2>/dev/null | head -1) / $(c++ --version 2>/dev/null | head -1)"
  echo "arch $(cc -march=native -Q --help=target 2>/dev/null | awk '$1 == "-march=" { print $2 }')"
  echo "isa $(echo | cc -march=native -dM -E - 2>/dev/null |
    grep -oE '__(SSE[0-9_]*|AVX[A-Z0-9_]*|FMA|BMI2?|ADX|ARM_NEON|ARM_FEATURE_[A-Z0-9_]+)__' | sort | tr '\n' ' ')"
}

# Compiles a program that calls what tallisk calls (the products and squares
# against GMP's, with FLINT's threads, its memory functions and its cleanup),
# links it against FLINT, runs it, and prints the version it reports.
#   smoke_test WORK CFLAGS... -- LIBS...
smoke_test() {
  local work=$1 cflags=() libs=()
  shift
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cflags+=("$1"); shift; done
  shift
  libs=("$@")
  cat >"$work/smoke.cpp" <<'EOF'
#include <flint/flint.h>
#include <flint/mpn_extras.h>
#include <gmp.h>
#include <cstdio>
#include <cstdlib>
#include <vector>
int main() {
  __flint_set_memory_functions(std::malloc, std::calloc, std::realloc, std::free);
  flint_set_num_threads(2);
  if (flint_get_num_threads() != 2) return 1;
  mp_limb_t seed = 12345;
  for (mp_size_t n : {1000, 7000, 60000, 250000}) {
    std::vector<mp_limb_t> a(n), b(n / 2 + 1), p(n + n / 2 + 1), q(p.size()), s(2 * n), t(2 * n);
    for (auto &x : a) x = seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    for (auto &x : b) x = seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    flint_mpn_mul(p.data(), a.data(), n, b.data(), b.size());
    mpn_mul(q.data(), a.data(), n, b.data(), b.size());
    flint_mpn_sqr(s.data(), a.data(), n);
    mpn_sqr(t.data(), a.data(), n);
    if (p != q || s != t) { std::printf("wrong product at %ld limbs\n", (long)n); return 1; }
  }
  flint_cleanup();
  std::printf("%s\n", FLINT_VERSION);
  return 0;
}
EOF
  c++ -O2 "${cflags[@]}" "$work/smoke.cpp" -o "$work/smoke" "${libs[@]}" >"$work/smoke.log" 2>&1 &&
    "$work/smoke" >>"$work/smoke.log" 2>&1 || return 1
}

# A FLINT that pkg-config finds.
if pkg-config --atleast-version=3.0 flint 2>/dev/null &&
  grep -qs '^#define FLINT_HAVE_FFT_SMALL' "$(pkg-config --variable=includedir flint)/flint/flint-config.h"; then
  work=$(mktemp -d)
  # shellcheck disable=SC2046
  if smoke_test "$work" $(pkg-config --cflags flint) -- $(pkg-config --libs flint); then
    rm -rf "$work"
    pkg-config --variable=pcfiledir flint
    exit 0
  fi
  note "the installed FLINT $(pkg-config --modversion flint) fails a product test ($work/smoke.log); building one of our own"
fi

for tool in cc c++ make; do
  command -v "$tool" >/dev/null || gmp_alone "no $tool"
done
[ "$cache" != /.cache/tallisk ] || gmp_alone "no HOME (or TALLISK_CACHE) for FLINT's cache"
mkdir -p "$cache" "$logs" 2>/dev/null && [ -w "$cache" ] || gmp_alone "cannot write the cache folder $cache"
# One set-up at a time (the two commands may run at once).
exec 9>"$cache/flint.lock"
flock 9 2>/dev/null || true
rm -rf "$cache"/build.*  # left by a set-up that was killed

key=$(recipe_key)
# Caches left by the set-up before this one (a folder per version, no key).
for old in "$cache"/flint-[0-9]*; do
  [ -d "$old" ] || continue
  note "removing $old, left by an older set-up"
  rm -rf "$old"
done
# The recipe's lines that are not its key: what was built, and how.
built_lines='^\(flint\|gmp\|nogmp\|cflags\) '
if [ -f "$prefix/recipe" ]; then
  if [ "$(grep -v "$built_lines" "$prefix/recipe")" = "$key" ] && [ -f "$prefix/lib/pkgconfig/flint.pc" ]; then
    # A FLINT built on Debian's GMP for want of xz is built again once xz
    # is there.
    if grep -qx 'nogmp no-xz' "$prefix/recipe" && command -v xz >/dev/null; then
      note "the FLINT in $prefix was built without this processor's GMP (xz was missing): rebuilding"
    else
      echo "$prefix/lib/pkgconfig"
      exit 0
    fi
  else
    changed=$(diff <(grep -v "$built_lines" "$prefix/recipe") <(echo "$key") | sed -n 's/^> \([a-z]*\) .*/\1/p' | paste -sd' ')
    note "the FLINT in $prefix was built by another recipe (it differs in: ${changed:-its key}): rebuilding"
  fi
elif [ -e "$prefix" ]; then
  note "$prefix holds no finished build: rebuilding"
fi
if [ -f "$cache/flint-failed" ] && [ "$(head -n -1 "$cache/flint-failed")" = "$key" ]; then
  failed "FLINT's build failed here before with this recipe ($(tail -1 "$cache/flint-failed"); rm $cache/flint-failed to try again)"
fi

# Only a processor with AVX2 (x86-64) or NEON (ARM64) has fft_small, and
# FLINT without it is no faster than GMP.
case "$key" in
  *__AVX2__*) x86=1 ;;
  *__ARM_NEON*) x86=0 ;;
  *) gmp_alone "this processor has neither AVX2 nor NEON, which FLINT's fast FFT needs" ;;
esac
for tool in apt-get autoreconf automake libtoolize flock; do
  command -v "$tool" >/dev/null || gmp_alone "no $tool"
done

# The Debian archives that this machine's apt configuration names, each
# once: the URIs of its entries (one-line .list files and deb822 .sources
# files, where Dir::Etc puts them) for a Debian suite, the security archive
# and disabled entries left out.
debian_archives() {
  local list="" parts=""
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d 2>/dev/null)"
  local files=()
  [ -n "$list" ] && [ -f "$list" ] && files+=("$list")
  if [ -n "$parts" ] && [ -d "$parts" ]; then
    for f in "$parts"/*.list "$parts"/*.sources; do [ -f "$f" ] && files+=("$f"); done
  fi
  [ ${#files[@]} -gt 0 ] || return 0
  awk '
    function debian(suite) {
      return suite ~ /^(buster|bullseye|bookworm|trixie|forky|duke|sid|oldstable|stable|testing|unstable)(-updates|-backports)?$/
    }
    function flush(   i, n, u, t, ok) {
      if (!para) return
      ok = 0
      n = split(suites, t, /[ \t]+/)
      for (i = 1; i <= n; i++) if (debian(t[i])) ok = 1
      if (types !~ /(^|[ \t])deb(-src)?([ \t]|$)/ || enabled ~ /^[ \t]*(no|false)/) ok = 0
      if (ok) { n = split(uris, u, /[ \t]+/); for (i = 1; i <= n; i++) if (u[i] != "") print u[i] }
      para = 0; types = uris = suites = enabled = ""
    }
    FNR == 1 { flush(); deb822 = FILENAME ~ /\.sources$/ }
    /^[ \t]*#/ { next }
    deb822 {
      if ($0 ~ /^[ \t]*$/) { flush(); next }
      para = 1
      line = $0; sub(/^[^:]*:[ \t]*/, "", line)
      if (tolower($1) == "types:") types = line
      else if (tolower($1) == "uris:") uris = line
      else if (tolower($1) == "suites:") suites = line
      else if (tolower($1) == "enabled:") enabled = tolower(line)
      next
    }
    $1 == "deb" || $1 == "deb-src" {
      i = 2
      if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      if (i + 1 <= NF && debian($(i + 1))) print $i
    }
    END { flush() }
  ' "${files[@]}" | sed 's#/*$##' | grep -v '^cdrom:' | awk '!seen[$0]++'
}
mapfile -t archives < <(debian_archives)
[ ${#archives[@]} -gt 0 ] || gmp_alone "this machine's apt configuration names no Debian archive to fetch FLINT's source from"
hosts=$(printf '%s\n' "${archives[@]}" | sed -E 's#^[a-z+]*:(//)?([^/]*).*#\2#' | awk '!seen[$0]++' | paste -sd' ')

work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/apt/archives/partial" "$work/src"
for archive in "${archives[@]}"; do
  for suite in sid forky trixie; do
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive $suite main"
  done
done >"$work/sources.list"
apt_private=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/nonexistent
  -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/apt" -o APT::Sandbox::User=root -qq)
note "reading Debian's source packages from $hosts"
apt-get "${apt_private[@]}" update >"$logs/flint-apt.log" 2>&1
# A mirror that serves an older snapshot of Debian has Release files past
# their Valid-Until date.  Their signatures still hold, and the version
# fetched is pinned and its tarball checked against its signed .dsc, so such
# an index can give nothing but what it says.
if grep -q 'is expired' "$logs/flint-apt.log"; then
  note "the index of Debian's sources at $hosts is past its Valid-Until date (an older snapshot): reading it with its signatures checked"
  apt_private+=(-o Acquire::Check-Valid-Until=false)
  apt-get "${apt_private[@]}" update >>"$logs/flint-apt.log" 2>&1
fi
if ! ls "$work/lists/"*_source_Sources* >/dev/null 2>&1; then
  if grep -qiE 'resolv|unreachable|connection|timed out|could not connect' "$logs/flint-apt.log"; then
    gmp_alone "offline (cannot reach $hosts)"
  fi
  failed "cannot read Debian's source packages (log: $logs/flint-apt.log)"
fi

# Fetches and checks the upstream tarball of Debian's source package $1 at
# upstream version $2 (its name ends .orig.tar.$3); prints its path.
fetch() {
  local package=$1 version=$2 compression=$3 revision tarball dsc
  revision=$(apt-cache "${apt_private[@]}" showsrc "$package" 2>/dev/null |
    sed -n "s/^Version: \(\([0-9]*:\)\?$version-[0-9.]*\)$/\1/p" | sort -V | tail -1)
  [ -n "$revision" ] || return 1
  # Only the upstream tarball is needed (Debian's packaging is not used), so
  # a missing debian.tar is no failure; apt checks what it fetches against
  # the signed index, and the tarball is checked against the .dsc here.
  (cd "$work/src" && apt-get "${apt_private[@]}" --download-only source "$package=$revision") >>"$logs/flint-apt.log" 2>&1
  tarball=$work/src/${package}_$version.orig.tar.$compression
  dsc=$work/src/${package}_${revision#*:}.dsc
  [ -f "$tarball" ] && [ -f "$dsc" ] &&
    grep -q "$(sha256sum "$tarball" | cut -d' ' -f1) $(stat -c %s "$tarball") ${package}_$version.orig.tar.$compression" "$dsc" ||
    return 1
  echo "$tarball"
}

# The processor to build GMP for, from config.guess's name for this one
# ($1, as x86_64-pc-linux-gnu).  GMP names the x86-64 processors it knows by
# their cpuid; one newer than this GMP reads as a processor without mulx and
# adx though it has both (AMD's Zen 5 as plain x86_64, an Intel model GMP
# has not met as nehalem), and its build would take the generic assembly.
# Such a one is built as its maker's newest that GMP knows, which has the
# same instructions; any other as GMP reads it.
gmp_cpu() {
  local cpu=${1%%-*}
  if [[ ($cpu == x86_64 || $cpu == nehalem) && $key == *__ADX__* && $key == *__BMI2__* ]]; then
    case "$(sed -n 's/^vendor_id[[:space:]]*: *//p' /proc/cpuinfo 2>/dev/null | head -1)" in
      AuthenticAMD) cpu=zen4 ;;
      GenuineIntel) cpu=alderlake ;;
    esac
  fi
  echo "$cpu"
}

# Builds GMP for this processor into the staging root $work/gmp (its files
# land there under $prefix) from Debian's source package, and runs its own
# tests; its output goes to $logs/gmp.log.  GMP's configure picks the
# assembly for the processor it runs on (mulx and adx where there are);
# Debian's own GMP is built for any x86-64.  The C parts leave AVX-512 out,
# so that valgrind runs the program.
build_gmp() {
  local tarball src log=$logs/gmp.log flags=(-O2 -fomit-frame-pointer) guess cpu
  : >"$log"
  if ! command -v xz >/dev/null; then
    echo "no xz to unpack GMP's source with (Debian's xz-utils)" >>"$log"
    gmp_missing=no-xz
    return 1
  fi
  tarball=$(fetch gmp "$gmp_version" xz) || {
    echo "GMP $gmp_version cannot be fetched from Debian's source packages (log: $logs/flint-apt.log)" >>"$log"
    return 1
  }
  tar -xJf "$tarball" -C "$work" >>"$log" 2>&1 || return 1
  src=$work/gmp-$gmp_version
  # Debian's tarball leaves out the manual, which GMP's build would enter.
  sed -i 's/^\(SUBDIRS = .*\) doc$/\1/' "$src/Makefile.in" &&
    sed -i 's# doc/Makefile # #' "$src/configure" || return 1
  [ "$x86" -eq 1 ] && flags+=(-march=native -mno-avx512f)
  guess=$("$src/config.guess" 2>>"$log") || return 1
  cpu=$(gmp_cpu "$guess")
  gmp_host=$cpu-${guess#*-}
  [ "$cpu" = "${guess%%-*}" ] ||
    note "GMP $gmp_version takes this processor for ${guess%%-*}: building it as $cpu, the newest it knows of that maker"
  note "building GMP $gmp_version for this processor and running its tests ($(about 29 79); log: $log)"
  # Its header (which GMP installs with the libraries) and its library in a
  # folder of their own, so that what is built on FLINT's folder alone (the
  # benchmark's peers) keeps Debian's GMP; its gmp.pc beside flint.pc.
  (cd "$src" && ./configure --build="$gmp_host" --host="$gmp_host" --prefix="$prefix" --libdir="$prefix/gmp/lib" --includedir="$prefix/gmp/include" \
    --disable-shared --enable-static CFLAGS="${flags[*]}" &&
    make -j "$(nproc)" && make -j "$(nproc)" check && make install DESTDIR="$work/gmp" includeexecdir="$prefix/gmp/include") >>"$log" 2>&1 &&
    mkdir -p "$work/gmp$prefix/lib" && mv "$work/gmp$prefix/gmp/lib/pkgconfig" "$work/gmp$prefix/lib/" &&
    rm -f "$work/gmp$prefix/gmp/lib/libgmp.la"
}

# FLINT's thread pool (thread_pool_init, thread_pool_set_size) starts each
# worker and waits for it to report in; one that pthread_create could not
# start (a process limit reached) never does, and the pool waits forever.
# Patched in the source folder $1: the pool stops at the first worker that
# cannot start and keeps those that did (its length), which tallisk reads
# and says.  False when the source is not the one the patch knows.
patch_thread_pool() {
  local pool=$1/src/thread_pool create='pthread_create(&D[i].pth, NULL, thread_pool_idle_loop, &D[i]);'
  [ "$(grep -hcF "$create" "$pool/init.c" "$pool/set_size.c" 2>/dev/null | awk '{ n += $1 } END { print n }')" = 2 ] ||
    return 1
  perl -0pi -e 's/\Qpthread_create(&D[i].pth, NULL, thread_pool_idle_loop, &D[i]);\E/if (pthread_create(&D[i].pth, NULL, thread_pool_idle_loop, &D[i]) != 0)\n        {\n            pthread_mutex_unlock(&D[i].mutex);\n            break;\n        }/' \
    "$pool/init.c" "$pool/set_size.c" &&
    perl -0pi -e 's/(#endif\n    \}\n)(\}\s*)$/$1    T->length = i;\n$2/' "$pool/init.c" &&
    perl -0pi -e 's/    T->length = new_size;/    T->length = new_size > 0 ? i : 0;/' "$pool/set_size.c" &&
    [ "$(grep -hc 'thread_pool_idle_loop, &D\[i\]) != 0)' "$pool/init.c" "$pool/set_size.c" | awk '{ n += $1 } END { print n }')" = 2 ] &&
    grep -q '^    T->length = i;$' "$pool/init.c" &&
    grep -q 'T->length = new_size > 0 ? i : 0;' "$pool/set_size.c"
}

# Builds FLINT from its source folder $1 into $2 (a staging root: the files
# land in $2$prefix) with the configure flags that follow; its output goes to
# $log.  Shows progress by the share of its C files compiled.
build() {
  local src=$1 stage=$2 total
  shift 2
  (cd "$src" && ./bootstrap.sh && ./configure --prefix="$prefix" --disable-shared --enable-static "$@") >>"$log" 2>&1 ||
    return 1
  grep -q '^#define FLINT_HAVE_FFT_SMALL' "$src/src/flint-config.h" 2>/dev/null || {
    echo "configure did not turn fft_small on" >>"$log"
    return 1
  }
  total=$(find "$src/src" \( -name test -o -name profile -o -name tune -o -name python \) -prune -o -name '*.c' -print | wc -l)
  make -C "$src" -j "$(nproc)" 2>&1 | tee -a "$log" |
    awk -v total="$total" '/^ *CC / { n++; p = int(100 * n / total); if (p >= last + 10 && p < 100) { last = p - p % 10; printf "flint: %d%%\n", last > "/dev/stderr" } }'
  [ "${PIPESTATUS[0]}" -eq 0 ] || return 1
  make -C "$src" install DESTDIR="$stage" >>"$log" 2>&1
}

# What a step takes on this machine's processors, as "about N minutes on
# P cores": a + b / P seconds, a and b from its times on 15 and 2 cores of
# an AMD EPYC (Zen 3) (scripts/flint.sh with an empty cache, under taskset).
cores=$(nproc 2>/dev/null || echo 1)
about() {
  awk -v a="$1" -v b="$2" -v p="$cores" 'BEGIN {
    s = a + b / p; m = s / 60
    if (m < 1.5) printf "about a minute"; else printf "about %d minutes", m + 0.5
    printf " on %d core%s", p, p == 1 ? "" : "s" }'
}

started=$SECONDS
# GMP for this processor first: FLINT's build goes on without it, on
# Debian's, when it cannot be had.
gmp_version=6.3.0+dfsg
gmp_built=""
gmp_host=""  # the processor GMP is built for, as configure's --host
gmp_missing=failed  # why there is none: no-xz (built again once xz is there), failed
if build_gmp; then
  gmp_built=$gmp_version
elif [ "${TALLISK_FLINT_REQUIRED:-0}" = 1 ]; then
  note "GMP's build for this processor failed (TALLISK_FLINT_REQUIRED is set; log: $logs/gmp.log); its first error lines:"
  first_errors "$logs/gmp.log" "flint:   "
  exit 1
else
  note "GMP's build for this processor failed: FLINT goes on Debian's GMP (log: $logs/gmp.log); its first error lines:"
  first_errors "$logs/gmp.log" "flint:   "
fi
built=""
tried=""
for version in 3.6.0 3.1.3; do
  if ! tarball=$(fetch flint "$version" gz); then
    note "FLINT $version cannot be fetched from Debian's source packages (log: $logs/flint-apt.log)"
    continue
  fi
  # On x86-64, FLINT's default flags with AVX2 first; then, since gcc 12
  # cannot compile fft_small with some AVX-512 settings, the same without
  # AVX-512.
  attempts=(1)
  [ "$x86" -eq 1 ] && [[ $key == *__AVX512F__* ]] && attempts=(1 2)
  for attempt in "${attempts[@]}"; do
    log=$logs/flint-$version.log
    [ "$attempt" -eq 2 ] && log=$logs/flint-$version-no-avx512.log
    : >"$log"
    rm -rf "$work/flint-$version" "$work/stage"
    tar -xzf "$tarball" -C "$work" >>"$log" 2>&1
    if ! patch_thread_pool "$work/flint-$version"; then
      echo "== the thread pool's patch does not apply to FLINT $version" >>"$log"
      note "FLINT $version's thread pool cannot be patched: a worker that cannot start would hang its products"
    fi
    flags=()
    [ "$x86" -eq 1 ] && flags=(--enable-avx2)
    [ "$attempt" -eq 2 ] && flags+=("CFLAGS=-O3 -march=native -mno-avx512f -funroll-loops")
    note "building FLINT $version (${flags[*]:-its default flags}; $(about 16 568); log: $log)"
    echo "== configure ${flags[*]}" >>"$log"
    tried=1
    if ! build "$work/flint-$version" "$work/stage" "${flags[@]}"; then
      note "FLINT $version's build failed; its first error lines:"
      first_errors "$log" "flint:   "
      continue
    fi
    lib=$work/stage$prefix/lib/libflint.a
    # No link-time bytecode: machine code only, compiled here and now.
    strip --strip-debug "$lib" 2>/dev/null || true
    if objdump -h "$lib" 2>/dev/null | grep -q '\.gnu\.lto_'; then
      note "FLINT $version's library holds link-time bytecode, not machine code"
      continue
    fi
    if ! smoke_test "$work" -I"$work/stage$prefix/include" -- "$lib" -lmpfr -lgmp -lpthread -lm; then
      cat "$work/smoke.log" >>"$log"
      note "a program linked against FLINT $version fails (log: $log)"
      continue
    fi
    # FLINT's own version file may lag its release (3.1.3 says 3.1.0).
    sed -i "s/^Version: .*/Version: $version/" "$work/stage$prefix/lib/pkgconfig/flint.pc"
    built=$version
    break
  done
  [ -n "$built" ] && break
done

if [ -z "$built" ]; then
  if [ -n "$tried" ]; then  # a build that failed, not a fetch: it would fail again
    { echo "$key"; echo "logs in $logs"; } >"$cache/flint-failed"
  fi
  failed "no FLINT could be built here (logs in $logs)"
fi
# GMP beside FLINT: flint.pc requires gmp, which pkg-config then finds here.
[ -n "$gmp_built" ] && cp -a "$work/gmp$prefix/." "$work/stage$prefix/"
{
  echo "$key"
  echo "flint $built"
  if [ -n "$gmp_built" ]; then echo "gmp $gmp_built $gmp_host"; else echo "nogmp $gmp_missing"; fi
  echo "cflags $(sed -n 's/^_CFLAGS:=//p' "$work/flint-$built/Makefile" 2>/dev/null | head -1)"
} >"$work/stage$prefix/recipe"
rm -f "$cache/flint-failed"
# Into place whole: the old folder goes aside first, then the new one is
# renamed to it.
[ -e "$prefix" ] && mv "$prefix" "$work/old"
mv "$work/stage$prefix" "$prefix"
note "FLINT $built with fft_small is in $prefix (built in $((SECONDS - started)) s)"
echo "$prefix/lib/pkgconfig"

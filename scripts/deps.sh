# Sourced by the build scripts: makes sure the Debian packages they need are
# installed.  As root the missing ones are installed with apt-get, quietly,
# its output kept in a log that is shown only when it fails; for any other
# user the one line that installs everything both commands need is printed
# and the script stops.  FLINT's set-up packages are wanted, not needed:
# when they cannot be had (offline, or not root) the build goes on with
# GMP alone and says so.

# True when every package named is installed.
have_packages() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || return 1
  done
}

# The packages named that are not installed, on one line.
missing_packages() {
  local pkg missing=()
  for pkg in "$@"; do
    have_packages "$pkg" || missing+=("$pkg")
  done
  echo "${missing[*]}"
}

# How a user who is not root runs a command as root here.
as_root_hint() {
  if command -v sudo >/dev/null; then
    echo "as root (or with sudo)"
  else
    echo "as root"
  fi
}

# Whether an apt log shows that the package mirror could not be reached.
apt_offline() {
  grep -qiE 'temporary failure resolving|could not resolve|network is unreachable|connection (failed|refused|timed out)|could not connect|unable to connect' "$1"
}

# Installs the missing packages as root; false when apt fails, with its log
# shown, or with one line when the mirror cannot be reached ($1 "quiet").
install_packages() {
  local log quiet=0
  [ "${1:-}" = quiet ] && { quiet=1; shift; }
  log=$(mktemp)
  echo "installing $*" >&2
  if ! { DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"; } >"$log" 2>&1; then
    if apt_offline "$log"; then
      echo "tallisk: offline: apt cannot reach the package mirror to install $*" >&2
    elif [ $quiet -eq 0 ]; then
      cat "$log" >&2
    fi
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# The one line that installs every package either command needs and is
# missing here, with the packages named (missing ones) besides.
install_line() {
  local line
  line=$(printf '%s\n' $(missing_packages "${all_packages[@]}") "$@" | awk 'NF && !seen[$0]++' | paste -sd' ')
  echo "apt-get update && apt-get install -y --no-install-recommends $line"
}

# Makes sure the packages named are there: 0 when they are (installed now
# as root where missing), 1 when some are missing and this user is not
# root, 2 when apt cannot install them ("quiet" first: one line instead of
# apt's log); `missing` holds the ones that were missing.
obtain_packages() {
  local quiet=()
  [ "${1:-}" = quiet ] && { quiet=(quiet); shift; }
  missing=$(missing_packages "$@")
  [ -z "$missing" ] && return 0
  [ "$(id -u)" -eq 0 ] || return 1
  # shellcheck disable=SC2086
  install_packages "${quiet[@]}" $missing || return 2
}

require_packages() {
  local got=0
  obtain_packages "$@" || got=$?
  case $got in
    0) return 0 ;;
    1)
      echo "tallisk needs packages that are not installed ($missing); to install everything both" >&2
      echo "scripts/run and scripts/test need, $(as_root_hint) run:" >&2
      # shellcheck disable=SC2086
      echo "  $(install_line $missing)" >&2 ;;
    *) echo "tallisk: installing $missing failed" >&2 ;;
  esac
  exit 1
}

# The packages FLINT's set-up wants: true when they are there (installed
# now as root when missing); false, with one line that says why and that
# the build goes on with GMP alone, when they cannot be had.
want_flint_packages() {
  local got=0
  obtain_packages quiet "${flint_packages[@]}" || got=$?
  case $got in
    0) return 0 ;;
    1)
      echo "tallisk: FLINT's set-up needs $missing: building on GMP alone; to have it, $(as_root_hint) run:" >&2
      # shellcheck disable=SC2086
      echo "  $(install_line $missing)" >&2 ;;
    *) echo "tallisk: FLINT's set-up needs $missing, which cannot be installed: building on GMP alone" >&2 ;;
  esac
  return 1
}

# Stops with a line that says what to do when a build folder exists that this
# user cannot write (left by a run as root, say).
require_writable_build() {
  local dir=$1
  if [ -e "$dir" ] && ! [ -w "$dir" ]; then
    echo "tallisk: $dir belongs to $(stat -c %U "$dir"), not to you: remove it $(as_root_hint) (rm -rf $dir) and run again" >&2
    exit 1
  fi
}

build_packages=(g++ cmake make pkg-config libgmp-dev nettle-dev nlohmann-json3-dev)
# FLINT 3, which scripts/flint.sh builds when no FLINT with fft_small is
# installed, needs MPFR, and its build starts from autotools; GMP's source
# is an xz tarball.  A minimal Debian 12 has none of them.
flint_packages=(libmpfr-dev autoconf automake libtool xz-utils)
test_packages=(libgtest-dev libmpfr-dev g++-mingw-w64-x86-64 valgrind dpkg-dev file lintian)
# Everything both commands need, each once.
mapfile -t all_packages < <(printf '%s\n' "${build_packages[@]}" "${flint_packages[@]}" "${test_packages[@]}" | awk '!seen[$0]++')
aarch64_packages=(g++-aarch64-linux-gnu libgmp-dev:arm64 nettle-dev:arm64 libgtest-dev:arm64 libmpfr-dev:arm64 qemu-user)

# The first error lines of a build's log (make's own trailer left out), or
# its last lines when none says error, each after the prefix $2, on stderr.
first_errors() {
  { grep -E 'error:|Error [0-9]' "$1" | grep -v 'make\(\[[0-9]*\]\)\?: \*\*\*' || tail -5 "$1"; } |
    head -6 | sed "s/^/$2/" >&2
}

# Sets up FLINT (scripts/flint.sh) and sets flint_pc to the folder of its
# flint.pc, or to nothing when tallisk is to be built on GMP alone (its
# packages cannot be had, or its set-up says why not).
setup_flint() {
  flint_pc=""
  if ! want_flint_packages; then
    [ "${TALLISK_FLINT_REQUIRED:-0}" = 1 ] && exit 1
    return 0
  fi
  if ! flint_pc=$("$root/scripts/flint.sh"); then
    [ "${TALLISK_FLINT_REQUIRED:-0}" = 1 ] && exit 1
    echo "tallisk: the FLINT set-up stopped unexpectedly: building on GMP alone" >&2
    flint_pc=""
  fi
}

# Configures and builds tallisk with the CMake preset $1 (CMakePresets.json;
# its folder is build/$1), target $2 ("all" for every target), with the
# CMake options that follow: with FLINT's large products when setup_flint
# found a FLINT (flint_pc; empty for a build on GMP alone, whose GMP is then
# Debian's, not the one built beside FLINT), and should that
# build fail, again on GMP alone, with one line that says so and where the
# failed build's log is.  With TALLISK_FLINT_REQUIRED=1 (CI) a failed build
# with FLINT stops here.
build_tallisk() {
  local preset=$1 target=$2 dir=$root/build/$1 log
  shift 2
  mkdir -p "$dir"
  if [ -n "$flint_pc" ]; then
    log=$dir/build-with-flint.log
    cmake_build "$preset" "$target" "$log" ON "$@" && return 0
    echo "tallisk: the build with FLINT in $dir failed; its first error lines:" >&2
    first_errors "$log" "tallisk:   "
    if [ "${TALLISK_FLINT_REQUIRED:-0}" = 1 ]; then
      echo "tallisk: TALLISK_FLINT_REQUIRED is set: stopping (log: $log)" >&2
      exit 1
    fi
    echo "tallisk: building on GMP alone instead (log: $log)" >&2
  fi
  log=$dir/build.log
  if ! cmake_build "$preset" "$target" "$log" OFF "$@"; then
    echo "tallisk: the build in $dir failed; its last lines (log: $log):" >&2
    tail -30 "$log" >&2
    exit 1
  fi
}

# CMake keeps pkg-config's answers (and the libraries they named) in a build
# folder's cache; these options drop them, so that each configure looks GMP
# and FLINT up afresh: a folder configured before scripts/flint.sh built its
# GMP, or against another cache, takes what is there now.
pkg_config_afresh=(-U '__pkg_config_checked_*' -U 'pkgcfg_lib_*')

# One configure and build with the preset $1, its output in the log $3; $4
# is TALLISK_FLINT.
cmake_build() {
  local preset=$1 target=$2 log=$3 flint=$4
  shift 4
  { PKG_CONFIG_PATH="$flint_pc${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}" \
    cmake -S "$root" --preset "$preset" "${pkg_config_afresh[@]}" -DTALLISK_FLINT="$flint" "$@" &&
    cmake --build "$root/build/$preset" --target "$target" -j "$(nproc)"; } >"$log" 2>&1
}

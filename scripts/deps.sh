# Sourced by the build scripts: makes sure the Debian packages named in
# "$@" are installed.  As root the missing ones are installed with apt-get;
# otherwise the exact install line is printed and the script stops.
# True when every package named is installed.
have_packages() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || return 1
  done
}

require_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "tallisk needs these packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

build_packages=(g++ cmake make pkg-config libgmp-dev)
test_packages=(libgtest-dev libmpfr-dev g++-mingw-w64-x86-64 valgrind dpkg-dev file)
aarch64_packages=(g++-aarch64-linux-gnu libgmp-dev:arm64 libgtest-dev:arm64 libmpfr-dev:arm64 qemu-user)

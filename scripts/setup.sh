#!/usr/bin/env bash
# Installs what the build, the tests and the launcher need on Debian 12, then
# configures and builds. Safe to run again: installed packages are skipped and
# apt-get update runs only when something is missing.
#   --packages-only: install the packages (and Node.js) and stop there, for
#                    scripts that configure a build folder of their own.
set -euo pipefail

cd "$(dirname "$0")/.."

PACKAGES_ONLY=false
if [[ "${1:-}" == "--packages-only" ]]; then
  PACKAGES_ONLY=true
elif [[ $# -gt 0 ]]; then
  echo "usage: scripts/setup.sh [--packages-only]" >&2
  exit 2
fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache mold git
  libboost1.81-dev
  libcurl4-openssl-dev libnghttp2-dev libssl-dev
  nlohmann-json3-dev
  libarchive-dev libzstd-dev liblzma-dev libbz2-dev zlib1g-dev libicu-dev
  libtomlplusplus-dev libre2-dev
  libstb-dev libpng-dev
  libspdlog-dev libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libfontconfig-dev libfreetype-dev libx11-dev libxtst-dev fonts-dejavu-core
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openjdk-17-jdk-headless
  xvfb xauth dbus-daemon webkit2gtk-driver
  gstreamer1.0-plugins-good gstreamer1.0-libav
  nghttp2-server openssl curl unzip
  e2fsprogs mount
  squashfs-tools libsquashfs-dev libfuse3-dev patchelf librsvg2-bin
  dpkg-dev lintian desktop-file-utils appstream
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js and npm build the pages (assets/ui) and run the tests' peers: the
# machine's own when it has them, else Debian's (Node 18, which both serve).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
if $PACKAGES_ONLY; then exit 0; fi

# The tests' independent peers from npm (tests/support/node), from the lock
# file; the build runs `npm ci` for the pages itself.
NODE_PEERS=tests/support/node
if [[ ! -f $NODE_PEERS/node_modules/.package-lock.json || $NODE_PEERS/package-lock.json -nt $NODE_PEERS/node_modules/.package-lock.json ]]; then
  (cd "$NODE_PEERS" && npm ci --no-audit --no-fund)
fi

BUILD_DIR="${WRENFOLD_BUILD_DIR:-build}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Objects built with the precompiled headers are cacheable only with these
  # sloppinesses; a base folder lets checkouts beside each other share them.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}" CCACHE_NOHASHDIR=1
fi

# Extra configure arguments (scripts/test.sh --sanitize passes its own).
read -r -a extra <<<"${WRENFOLD_CMAKE_ARGS:-}"
# Warnings are errors here as in the tests, which build this same folder
# (scripts/test.sh), so the README's two commands build the tree once; the
# packages' build asks for WRENFOLD_WERROR=OFF.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${WRENFOLD_BUILD_TYPE:-RelWithDebInfo}" \
  -DWRENFOLD_WERROR="${WRENFOLD_WERROR:-ON}" "${launcher[@]}" "${extra[@]}"
cmake --build "$BUILD_DIR"

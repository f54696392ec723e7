#!/usr/bin/env bash
# Installs the peers the benchmarks measure against, builds the benchmarks in
# build-bench and runs the ones named (all of them when none is named).
#   scripts/bench.sh [--quick] [name ...]   e.g. scripts/bench.sh http video_server
set -euo pipefail
cd "$(dirname "$0")/.."

# Peers only the benchmarks need; the tests never start them. Debian 12's
# nginx has HTTP/2; strace counts the system calls of a pack install.
BENCH_PACKAGES=(nginx-light strace)

missing=()
for p in "${BENCH_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The package starts a system-wide server; the benchmarks run their own.
  $SUDO systemctl disable --now nginx >/dev/null 2>&1 || $SUDO service nginx stop >/dev/null 2>&1 || true
fi

bash scripts/setup.sh
# The benchmarks' npm peers (bench/node: @xmcl/installer, the Node.js file
# server), from their lock file; kept apart from the tests' peers so that the
# tests' `npm ci` stays as it is.
BENCH_NODE=bench/node
if [[ ! -f $BENCH_NODE/node_modules/.package-lock.json || $BENCH_NODE/package-lock.json -nt $BENCH_NODE/node_modules/.package-lock.json ]]; then
  (cd "$BENCH_NODE" && npm ci --no-audit --no-fund)
fi
# The same compiler cache as the main build, so build-bench is mostly cache hits.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}" CCACHE_NOHASHDIR=1
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWRENFOLD_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
ninja -C build-bench

args=()
names=()
for a in "$@"; do
  if [[ "$a" == --* ]]; then args+=("$a"); else names+=("$a"); fi
done
if ((${#names[@]} == 0)); then
  for b in build-bench/bench/wrenfold_*_bench; do
    n="${b##*/wrenfold_}"; names+=("${n%_bench}")
  done
fi
# Benchmarks run a second time in another shape.
declare -A second_run=([import_copy]=--prism)
# Arguments of their own: the AppImage's start measures the AppImage made
# from this build.
declare -A own_args=()
for n in "${names[@]}"; do
  if [[ $n == appimage_start ]]; then
    WRENFOLD_DIST_DIR=build-bench/dist bash scripts/package.sh --build-dir build-bench >/dev/null
    version=$(sed -n 's/^project(wrenfold VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
    own_args[$n]="--appimage build-bench/dist/Wrenfold-$version-$(uname -m).AppImage"
  fi
done
for n in "${names[@]}"; do
  echo "== $n"
  # shellcheck disable=SC2086
  "build-bench/bench/wrenfold_${n}_bench" "${args[@]}" ${own_args[$n]:-}
  if [[ -n "${second_run[$n]:-}" ]]; then
    echo "== $n ${second_run[$n]}"
    "build-bench/bench/wrenfold_${n}_bench" "${args[@]}" ${second_run[$n]}
  fi
done

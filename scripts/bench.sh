#!/usr/bin/env bash
# Installs the peers the benchmarks measure against, builds the benchmarks in
# build-bench and runs the ones named (all of them when none is named).
#   scripts/bench.sh [--quick] [--cores N,...] [name ...]   e.g. scripts/bench.sh http video_server
# The benchmarks that download run once for each machine size of --cores (2,4
# by default; "all" is the whole machine): bound to that many cores with
# taskset, and every program of the run, peers included, sees that many
# processors through bench/nprocs.c. WRENFOLD_BENCH_CPUS names the cores to
# take them from (the first of this shell's own by default).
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
machines=2,4
while (($#)); do
  case "$1" in
    --cores) machines="$2"; shift 2 ;;
    --*) args+=("$1"); shift ;;
    *) names+=("$1"); shift ;;
  esac
done
IFS=, read -r -a machine_sizes <<<"$machines"
# The cores to bind to, from WRENFOLD_BENCH_CPUS or this shell's affinity.
read -r -a bench_cpus <<<"$(python3 -c '
import os, sys
spec = sys.argv[1]
cpus = sorted(os.sched_getaffinity(0))
if spec:
    cpus = []
    for part in spec.split(","):
        a, _, b = part.partition("-")
        cpus += range(int(a), int(b or a) + 1)
print(" ".join(map(str, cpus)))' "${WRENFOLD_BENCH_CPUS:-}")"
declare -A downloads=([http]=1 [vanilla_install]=1 [pack_install]=1 [modpack_install]=1)
# Runs "$@" as a machine of $1 cores ("all": as it is).
as_machine() {
  local n=$1; shift
  if [[ $n == all ]]; then "$@"; return; fi
  if ((n > ${#bench_cpus[@]})); then
    echo "bench: $n cores asked, ${#bench_cpus[@]} to bind to" >&2
    return 1
  fi
  local list
  list=$(IFS=,; echo "${bench_cpus[*]:0:n}")
  echo "-- as a $n-core machine (cores $list)"
  LD_PRELOAD="$PWD/build-bench/bench/libwrenfold_nprocs.so" FAKE_NPROCS=$n taskset -c "$list" "$@"
}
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
  if [[ -n "${downloads[$n]:-}" ]]; then
    for m in "${machine_sizes[@]}"; do
      # shellcheck disable=SC2086
      as_machine "$m" "build-bench/bench/wrenfold_${n}_bench" "${args[@]}" ${own_args[$n]:-}
    done
    continue
  fi
  # shellcheck disable=SC2086
  "build-bench/bench/wrenfold_${n}_bench" "${args[@]}" ${own_args[$n]:-}
  if [[ -n "${second_run[$n]:-}" ]]; then
    echo "== $n ${second_run[$n]}"
    "build-bench/bench/wrenfold_${n}_bench" "${args[@]}" ${second_run[$n]}
  fi
done

#!/usr/bin/env bash
# Fuzzes the readers of outside bytes with AFL++ (GCC plugin), AddressSanitizer
# and UBSan: installs the engine, builds the targets of fuzz/ against the
# launcher's library in build-fuzz, seeds each corpus (fuzz_seeds, the test
# fixtures, fuzz/corpus/<target> and fuzz/regressions/<target>) and runs each
# target for a bounded time. Not part of the tests: the normal build replays
# the same seeds and regressions (CTest's fuzz_replay.<target>).
#   scripts/fuzz.sh [seconds-per-target] [target ...]   e.g. scripts/fuzz.sh 300 nbt zip
# FUZZ_JOBS (default 2) targets run at once; the build runs
# CMAKE_BUILD_PARALLEL_LEVEL (default 3) compilers. Findings are left in
# build-fuzz/out/<target>/default/crashes; replay one with the normal build's
# build/fuzz/fuzz_<target> <file> (or, sanitized, build-fuzz/fuzz/fuzz_<target> <file>),
# and commit it under fuzz/regressions/<target>/ with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=300
if [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
  SECONDS_PER_TARGET=$1
  shift
fi
ALL_TARGETS=(nbt ini json zip yamux websocket mod_metadata pack_index png)
TARGETS=("$@")
if ((${#TARGETS[@]} == 0)); then TARGETS=("${ALL_TARGETS[@]}"); fi
for t in "${TARGETS[@]}"; do
  if [[ ! " ${ALL_TARGETS[*]} " == *" $t "* ]]; then
    echo "fuzz.sh: no target $t (${ALL_TARGETS[*]})" >&2
    exit 2
  fi
done
JOBS=${FUZZ_JOBS:-2}
BUILD=build-fuzz

# What the launcher's build needs, then the engine (its GCC plugin needs the
# compiler's plugin headers).
bash scripts/setup.sh --packages-only
FUZZ_PACKAGES=(afl++ gcc-12-plugin-dev)
missing=()
for p in "${FUZZ_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian 12's afl++ 4.04c plugin was built by a compiler whose version text
# names an older package revision than the gcc-12 now shipped, so GCC refuses
# to load it although both are 12.2.0. A copy of the engine's folder holds the
# plugin with that one comparison answered "same" (the call replaced by
# `mov $1, %eax`); the system's files stay as they are.
mkdir -p "$BUILD"
export AFL_PATH="$PWD/$BUILD/afl"
probe_plugin() {
  printf 'int main(void) { return 0; }\n' >"$BUILD/probe.c"
  AFL_QUIET=1 afl-gcc-fast "$BUILD/probe.c" -o "$BUILD/probe" >"$BUILD/probe.log" 2>&1
}
if [[ ! -f "$AFL_PATH/afl-gcc-pass.so" ]] || ! probe_plugin; then
  rm -rf "$AFL_PATH"
  mkdir -p "$AFL_PATH"
  for f in /usr/lib/afl/*; do ln -s "$f" "$AFL_PATH/"; done
  rm "$AFL_PATH/afl-gcc-pass.so"
  cp /usr/lib/afl/afl-gcc-pass.so "$AFL_PATH/afl-gcc-pass.so"
  if ! probe_plugin; then
    if ! grep -q 'incompatible versions' "$BUILD/probe.log"; then cat "$BUILD/probe.log" >&2; exit 1; fi
    plugin="$AFL_PATH/afl-gcc-pass.so"
    # awk reads objdump's whole output: a grep -m1 that stops early would end
    # objdump with SIGPIPE, which pipefail turns into a failure of the script.
    call=$(objdump -d "$plugin" | awk '/call.*<plugin_default_version_check@plt>/ && !found { sub(":", "", $1); print $1; found = 1 }')
    read -r text_addr text_off < <(readelf -SW "$plugin" | awk '$2 == ".text" {print $4, $5}')
    off=$((16#$call - 16#$text_addr + 16#$text_off))
    if [[ -z "$call" || $(od -An -tx1 -j "$off" -N1 "$plugin" | tr -d ' ') != e8 ]]; then
      echo "fuzz.sh: the AFL++ plugin is not the one this script knows how to load" >&2
      exit 1
    fi
    printf '\xb8\x01\x00\x00\x00' | dd of="$plugin" bs=1 seek="$off" conv=notrunc status=none
    probe_plugin || { cat "$BUILD/probe.log" >&2; exit 1; }
  fi
fi

export AFL_QUIET=1
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$PWD")}" CCACHE_NOHASHDIR=1
fi
# The launcher's own build folder, of which only the fuzz targets (and the
# library they link) are built: the readers' sources instrumented, with the
# sanitizers, the rest as the normal build compiles it (fuzz/CMakeLists.txt).
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWRENFOLD_BUILD_TESTS=OFF \
  -DWRENFOLD_FUZZ_ENGINE=afl -DWRENFOLD_FUZZ_AFL_PATH="$AFL_PATH" "${launcher[@]}" >/dev/null
ninja -C "$BUILD" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" $(printf 'fuzz_%s ' "${TARGETS[@]}") fuzz_seeds

seed() {
  local t=$1 dir="$BUILD/seeds/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  "$BUILD/fuzz/fuzz_seeds" "$t" "$dir" tests
  for kept in fuzz/corpus/"$t" fuzz/regressions/"$t"; do
    if [[ -d $kept ]]; then
      # corpus-<name>, regressions-<name>
      for f in "$kept"/*; do
        if [[ -f $f ]]; then cp "$f" "$dir/$(basename "$(dirname "$kept")")-$(basename "$f")"; fi
      done
    fi
  done
}

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_SKIP_CRASHES=1
run() {
  local t=$1 out="$BUILD/out/$1"
  rm -rf "$out"
  mkdir -p "$BUILD/out"
  seed "$t"
  afl-fuzz -i "$BUILD/seeds/$t" -o "$out" -m none -t 5000 -V "$SECONDS_PER_TARGET" -- "$BUILD/fuzz/fuzz_$t" \
    >"$BUILD/fuzz_$t.log" 2>&1 || true
}

pids=()
for t in "${TARGETS[@]}"; do
  run "$t" &
  pids+=($!)
  while (($(jobs -rp | wc -l) >= JOBS)); do wait -n || true; done
done
wait

status=0
stat_of() { awk -F' *: *' -v k="$2" '$1 == k {print $2}' "$1"; }
printf '%-14s %12s %9s %15s %8s %8s %8s %8s\n' target execs execs/s edges bitmap corpus crashes hangs
for t in "${TARGETS[@]}"; do
  stats="$BUILD/out/$t/default/fuzzer_stats"
  if [[ ! -f "$stats" ]]; then
    printf '%-14s did not run, see %s\n' "$t" "$BUILD/fuzz_$t.log"
    status=1
    continue
  fi
  crashes=$(find "$BUILD/out/$t/default/crashes" -name 'id:*' 2>/dev/null | wc -l || true)
  hangs=$(find "$BUILD/out/$t/default/hangs" -name 'id:*' 2>/dev/null | wc -l || true)
  printf '%-14s %12s %9s %15s %8s %8s %8s %8s\n' "$t" "$(stat_of "$stats" execs_done)" "$(stat_of "$stats" execs_per_sec)" \
    "$(stat_of "$stats" edges_found)/$(stat_of "$stats" total_edges)" "$(stat_of "$stats" bitmap_cvg)" \
    "$(stat_of "$stats" corpus_count)" "$crashes" "$hangs"
  if ((crashes + hangs > 0)); then status=1; fi
done
exit $status

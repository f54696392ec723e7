#!/usr/bin/env bash
# Fuzzes the readers of outside bytes with AFL++ (GCC plugin), AddressSanitizer
# and UBSan: installs the engine, builds the targets of fuzz/ in build-fuzz,
# seeds each corpus from the test fixtures and runs each target for a bounded
# time. Not part of the tests.
#   scripts/fuzz.sh [seconds-per-target] [target ...]   e.g. scripts/fuzz.sh 300 nbt zip
# FUZZ_JOBS (default 2) targets run at once. Findings are left in
# build-fuzz/out/<target>/default/crashes; replay one with
#   build-fuzz/fuzz_<target> <file>
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=300
if [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
  SECONDS_PER_TARGET=$1
  shift
fi
ALL_TARGETS=(nbt ini json zip yamux websocket mod_metadata pack_index)
TARGETS=("$@")
if ((${#TARGETS[@]} == 0)); then TARGETS=("${ALL_TARGETS[@]}"); fi
JOBS=${FUZZ_JOBS:-2}
BUILD=build-fuzz

# The engine (its GCC plugin needs the compiler's plugin headers) and the
# libraries the targets' readers use.
FUZZ_PACKAGES=(afl++ gcc-12-plugin-dev build-essential cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev nlohmann-json3-dev libarchive-dev zlib1g-dev libicu-dev
  libtomlplusplus-dev libspdlog-dev libfmt-dev)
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
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
CC=afl-gcc-fast CXX=afl-g++-fast cmake -S fuzz -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
ninja -C "$BUILD" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" $(printf 'fuzz_%s ' "${TARGETS[@]}") fuzz_seeds

# Seeds: what fuzz_seeds writes from the shapes the tests build inline, and
# the test fixtures of each kind (the JSON files under tests/).
seed() {
  local t=$1 dir="$BUILD/seeds/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  "$BUILD/fuzz_seeds" "$t" "$dir"
  local n=0
  case $t in
    json)
      while IFS= read -r f; do cp "$f" "$dir/fixture-$((n++)).json"; done \
        < <(find tests -path '*/node_modules' -prune -o -name '*.json' -size -64k -print)
      ;;
    pack_index | mod_metadata)
      # The first byte chooses the file the text is placed as.
      while IFS= read -r f; do
        for kind in 0 1; do
          { printf "\\x$kind"; cat "$f"; } >"$dir/fixture-$((n++))"
        done
      done < <(find tests -path '*/node_modules' -prune -o -name '*.json' -size -64k -print)
      ;;
  esac
}

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_SKIP_CRASHES=1
run() {
  local t=$1 out="$BUILD/out/$1"
  rm -rf "$out"
  mkdir -p "$BUILD/out"
  seed "$t"
  afl-fuzz -i "$BUILD/seeds/$t" -o "$out" -m none -t 5000 -V "$SECONDS_PER_TARGET" -- "$BUILD/fuzz_$t" \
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
printf '%-14s %12s %8s %8s\n' target execs crashes hangs
for t in "${TARGETS[@]}"; do
  stats="$BUILD/out/$t/default/fuzzer_stats"
  if [[ ! -f "$stats" ]]; then
    printf '%-14s did not run, see %s\n' "$t" "$BUILD/fuzz_$t.log"
    status=1
    continue
  fi
  execs=$(awk -F': *' '$1 ~ /^execs_done/ {print $2}' "$stats" || true)
  crashes=$(find "$BUILD/out/$t/default/crashes" -name 'id:*' 2>/dev/null | wc -l || true)
  hangs=$(find "$BUILD/out/$t/default/hangs" -name 'id:*' 2>/dev/null | wc -l || true)
  printf '%-14s %12s %8s %8s\n' "$t" "$execs" "$crashes" "$hangs"
  if ((crashes + hangs > 0)); then status=1; fi
done
exit $status

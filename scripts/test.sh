#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite.
#   --sanitize: the same with AddressSanitizer and UBSan, in its own build
#               directory (build-sanitize, or $WRENFOLD_BUILD_DIR).
# Both builds treat compiler warnings as errors, as scripts/setup.sh's own
# build does: the tests reuse the folder it built.
set -euo pipefail
cd "$(dirname "$0")/.."
export WRENFOLD_WERROR=ON

if [[ "${1:-}" == "--sanitize" ]]; then
  export WRENFOLD_BUILD_DIR="${WRENFOLD_BUILD_DIR:-build-sanitize}"
  # Unoptimised with line tables: the quickest build that still names the
  # faulting line.
  export WRENFOLD_BUILD_TYPE=Debug
  export WRENFOLD_CMAKE_ARGS="-DWRENFOLD_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1"
  # UBSan stops at the first fault (-fno-sanitize-recover). The window program
  # and its probe turn leak checks off themselves: GTK and WebKit keep their
  # allocations until exit.
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
elif [[ $# -gt 0 ]]; then
  echo "usage: scripts/test.sh [--sanitize]" >&2
  exit 2
fi

bash scripts/setup.sh
BUILD_DIR="${WRENFOLD_BUILD_DIR:-build}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300

#!/bin/sh
# Links a program of build-fuzz with AFL++'s compiler driver in place of the
# configured compiler: the driver adds the engine's runtime (and, given
# -fsanitize=fuzzer, its LLVMFuzzerTestOneInput driver).
#   afl_link.sh <AFL++ folder> <configured compiler> <arguments> ...
set -eu
AFL_PATH=$1
shift 2
export AFL_PATH AFL_QUIET=1
exec afl-g++-fast "$@"

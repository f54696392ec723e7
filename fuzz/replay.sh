#!/bin/sh
# The replay test of one fuzz target (CTest's fuzz_replay.<target>): writes the
# target's seeds into a fresh folder, then runs the target over them, over its
# committed corpus (fuzz/corpus/<target>/) and over every input that once made
# it fail (fuzz/regressions/<target>/). Any crash or failed check fails it.
#   replay.sh <target program> <seed writer> <target> <source root> <work folder>
set -eu
program=$1 seeds=$2 target=$3 root=$4 work=$5

rm -rf "$work"
mkdir -p "$work"
"$seeds" "$target" "$work" "$root/tests"
set -- "$work"
for dir in "$root/fuzz/corpus/$target" "$root/fuzz/regressions/$target"; do
  if [ -d "$dir" ]; then set -- "$@" "$dir"; fi
done
exec "$program" "$@"

#!/bin/sh
# The pages' tools (assets/ui/node_modules) are shared by every build folder of
# this source tree. Installing them takes the lock alone; running them takes it
# shared, so no build folder replaces the tools while another one runs them.
#   page_tools.sh install NPM       npm ci, unless the tools match the lock file
#   page_tools.sh run COMMAND ...   COMMAND in assets/ui, the tools kept in place
# The lock is held on descriptor 9, which the tools' own children (esbuild)
# inherit, so it lasts until the last of them exits.
set -eu
ui=$(cd "$(dirname "$0")/../assets/ui" && pwd)
cd "$ui"
exec 9>"$ui/.page-tools.lock"
mode=$1
shift
case $mode in
install)
  flock -x 9
  stamp=node_modules/.wrenfold-installed
  want=$(cat package.json package-lock.json | sha256sum)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    exit 0
  fi
  "$1" ci --no-audit --no-fund --loglevel=error
  printf '%s\n' "$want" >"$stamp.tmp"
  mv "$stamp.tmp" "$stamp"
  ;;
run)
  flock -s 9
  exec "$@"
  ;;
*)
  echo "usage: page_tools.sh install NPM | run COMMAND ..." >&2
  exit 2
  ;;
esac

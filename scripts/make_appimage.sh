#!/usr/bin/env bash
# Makes an AppImage of an application folder (one with an executable AppRun):
# the runtime (packaging/appimage/runtime.c) followed by a squashfs image of
# the folder, owned by root.
#   scripts/make_appimage.sh RUNTIME APPDIR OUTPUT
set -euo pipefail
if [[ $# -ne 3 ]]; then
  echo "usage: scripts/make_appimage.sh RUNTIME APPDIR OUTPUT" >&2
  exit 2
fi
runtime=$1 appdir=$2 out=$3
if [[ ! -x $appdir/AppRun ]]; then
  echo "make_appimage: $appdir has no executable AppRun" >&2
  exit 1
fi
image=$(mktemp "${out}.squashfs.XXXXXX")
trap 'rm -f "$image" "${tmp:-}"' EXIT
mksquashfs "$appdir" "$image" -root-owned -noappend -no-xattrs -comp zstd -quiet -no-progress >/dev/null
# Written beside the output, then renamed over it: a failed run leaves no
# half-made AppImage.
tmp=$(mktemp "${out}.XXXXXX")
cat "$runtime" "$image" >"$tmp"
chmod 0755 "$tmp"
mv -f "$tmp" "$out"

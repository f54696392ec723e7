#!/usr/bin/env bash
# Makes the packages from the programs built in BUILD_DIR and checks them as a
# player's machine would see them: the .deb's fields and lintian (in
# package.sh), its files extracted into a clean root, the runner started from
# there, the AppImage's mark and bundled libraries, the tarball's layout.
# Nothing it starts reaches a network: the runner runs in a network namespace
# of its own.
#   scripts/check_package.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -ne 1 ]]; then
  echo "usage: scripts/check_package.sh BUILD_DIR" >&2
  exit 2
fi
build=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/wrenfold-check-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check_package: $*" >&2
  exit 1
}

WRENFOLD_DIST_DIR=$work/dist bash scripts/package.sh --build-dir "$build"
version=$(sed -n 's/^project(wrenfold VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
deb=$work/dist/wrenfold_${version}_$(dpkg --print-architecture).deb
appimage=$work/dist/Wrenfold-$version-$(uname -m).AppImage
tarball=$work/dist/wrenfold-$version-$(uname -m).tar.gz
for f in "$deb" "$appimage" "$tarball" "$work/dist/wrenfold-$version-$(uname -m)-debug.tar"; do
  [[ -s $f ]] || fail "$(basename "$f") was not made"
done

# The .deb: a game whose Depends dpkg-shlibdeps computed (WebKitGTK among them).
[[ $(dpkg-deb -f "$deb" Section) == games ]] || fail "the package's section is not games"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libwebkit2gtk-4.1-0* ]] || fail "Depends lacks WebKitGTK: $depends"

# Its files in a clean root: stripped programs, entries the desktop's tools accept.
root=$work/root
dpkg-deb -x "$deb" "$root"
for program in "$root"/usr/games/wrenfold "$root"/usr/games/wrenfold-headless; do
  [[ -x $program ]] || fail "$program is missing"
  sections=$(readelf -S "$program")
  [[ $sections != *.debug_info* ]] || fail "$program is not stripped"
  [[ $sections == *.gnu_debuglink* ]] || fail "$program has no debug link"
done
desktop-file-validate "$root/usr/share/applications/com.ketlo.wrenfold.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.ketlo.wrenfold.metainfo.xml" >/dev/null

# The runner from the extracted tree starts and answers.
home=$work/home
mkdir -p "$home"
answer=$(echo '{"id":1,"cmd":"get_common_config","args":{}}' |
  unshare --net env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    "$root/usr/games/wrenfold-headless" --wait-started)
grep -q '^{"id":1,"ok":{' <<<"$answer" || fail "the extracted runner did not answer: $answer"

# The AppImage: the type-2 mark, and a tree whose program finds every library.
[[ $(od -An -tx1 -j8 -N3 "$appimage" | tr -d ' \n') == 414902 ]] || fail "the AppImage lacks its mark"
(cd "$work" && "$appimage" --appimage-extract)
[[ -x $work/squashfs-root/AppRun && -x $work/squashfs-root/usr/bin/wrenfold ]] || fail "the AppImage lacks its program"
libraries=$(ldd "$work/squashfs-root/usr/bin/wrenfold")
[[ $libraries != *"not found"* ]] || fail "the AppImage's program misses libraries: $libraries"

# The tarball: the installed tree under one folder.
# (Listed first: grep -q would end the pipe before tar.)
listing=$(tar -tzf "$tarball")
grep -qx "wrenfold-$version/bin/wrenfold" <<<"$listing" || fail "the tarball lacks bin/wrenfold"
echo "check_package: the .deb, the tarball and the AppImage are sound"

#!/usr/bin/env bash
# Makes the player packages in dist/:
#   wrenfold_VERSION_ARCH.deb          Debian package (Depends from dpkg-shlibdeps)
#   wrenfold-VERSION-ARCH.tar.gz       the installed tree (bin/, share/)
#   Wrenfold-VERSION-ARCH.AppImage     runs on the host's GTK and WebKitGTK 4.1
#   wrenfold-VERSION-ARCH-debug.tar    the programs' debug information
#                                      (usr/lib/debug/.build-id, and the
#                                      .deb's paths for the debug links)
# The programs are stripped; their debug information goes to the last file.
# WRENFOLD_DIST_DIR names another folder than dist/.
#   --build-dir DIR: package the programs already built in DIR (CI packages
#                    the build its tests ran on) instead of making a player
#                    build (-DWRENFOLD_PLAYER_BUILD=ON) in build-player/.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=""
if [[ "${1:-}" == "--build-dir" && $# -eq 2 ]]; then
  BUILD_DIR=$2
elif [[ $# -gt 0 ]]; then
  echo "usage: scripts/package.sh [--build-dir DIR]" >&2
  exit 2
fi

if [[ -z $BUILD_DIR ]]; then
  BUILD_DIR=build-player
  WRENFOLD_BUILD_DIR=$BUILD_DIR WRENFOLD_BUILD_TYPE=Release WRENFOLD_WERROR=OFF WRENFOLD_CMAKE_ARGS="-DWRENFOLD_PLAYER_BUILD=ON" \
    bash scripts/setup.sh
else
  cmake --build "$BUILD_DIR" --target wrenfold wrenfold-headless wrenfold_appimage_runtime wrenfold_packaging_files
fi

VERSION=$(sed -n 's/^project(wrenfold VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
ARCH=$(dpkg --print-architecture)
MACHINE=$(uname -m)
DIST=${WRENFOLD_DIST_DIR:-dist}
mkdir -p "$DIST"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/wrenfold-package.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# ---- the installed tree, stripped, its debug information kept apart ---------
ROOT=$WORK/root
DESTDIR=$ROOT cmake --install "$BUILD_DIR" --prefix /usr >/dev/null
DEBUG=$WORK/debug
# Each program's debug information under its build id (where gdb and
# debuginfod look first), and under the .deb's path for its debug link.
for program in "$ROOT"/usr/bin/*; do
  name=$(basename "$program")
  id=$(readelf -n "$program" | sed -n 's/^ *Build ID: *//p')
  if [[ ! $id =~ ^[0-9a-f]{3,}$ ]]; then
    echo "package: $name has no build id" >&2
    exit 1
  fi
  link=$DEBUG/usr/lib/debug/usr/games/$name.debug
  mkdir -p "$DEBUG/usr/lib/debug/.build-id/${id:0:2}" "$(dirname "$link")"
  objcopy --only-keep-debug --compress-debug-sections "$program" "$link"
  objcopy --strip-debug --strip-unneeded --remove-section=.comment --remove-section=.note \
    --add-gnu-debuglink="$link" "$program"
  mv "$link" "$DEBUG/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  ln -s "../../.build-id/${id:0:2}/${id:2}.debug" "$link"
done
# The notices of the header-only libraries compiled into the programs, in
# every package.
for package in libboost1.81-dev nlohmann-json3-dev libstb-dev; do
  mkdir -p "$ROOT/usr/share/doc/wrenfold/third-party"
  cp "/usr/share/doc/$package/copyright" "$ROOT/usr/share/doc/wrenfold/third-party/$package.copyright"
done
# Debian's notices name licence texts in /usr/share/common-licenses, which the
# tarball's and the AppImage's machines need not have: those two carry every
# text their notices name, in third-party/common-licenses/.
carry_common_licenses() {
  local notices=$1 name
  for name in $(grep -ohE '/usr/share/common-licenses/[A-Za-z0-9.+_-]*[A-Za-z0-9+_-]' "$notices"/*.copyright |
    sed 's|.*/||' | sort -u); do
    if [[ ! -f /usr/share/common-licenses/$name ]]; then
      echo "package: the notices name /usr/share/common-licenses/$name, which this machine lacks" >&2
      exit 1
    fi
    mkdir -p "$notices/common-licenses"
    cp -L "/usr/share/common-licenses/$name" "$notices/common-licenses/$name"
  done
  if [[ -d $notices/common-licenses ]]; then
    printf '%s\n' "The licence texts that these notices name under /usr/share/common-licenses/ are in" \
      "common-licenses/ beside them." >"$notices/README"
  fi
}
# Not compressed again: objcopy compressed the sections already.
tar --sort=name --owner=0 --group=0 --numeric-owner -C "$DEBUG" -cf "$DIST/wrenfold-$VERSION-$MACHINE-debug.tar" usr

# ---- the tarball ------------------------------------------------------------
mkdir -p "$WORK/tar"
cp -a "$ROOT/usr" "$WORK/tar/wrenfold-$VERSION"
carry_common_licenses "$WORK/tar/wrenfold-$VERSION/share/doc/wrenfold/third-party"
tar --sort=name --owner=0 --group=0 --numeric-owner -C "$WORK/tar" -czf "$DIST/wrenfold-$VERSION-$MACHINE.tar.gz" \
  "wrenfold-$VERSION"

# ---- the Debian package -----------------------------------------------------
DEB=$WORK/deb
cp -a "$ROOT" "$DEB"
# Debian keeps games' programs in /usr/games.
mv "$DEB/usr/bin" "$DEB/usr/games"
sed -i 's|^Exec=wrenfold |Exec=/usr/games/wrenfold |' "$DEB/usr/share/applications/com.ketlo.wrenfold.desktop"
mkdir -p "$DEB/DEBIAN" "$WORK/shlibs/debian"
# dpkg-shlibdeps reads the package's name from a debian/control.
printf 'Source: wrenfold\n\nPackage: wrenfold\nArchitecture: any\n' >"$WORK/shlibs/debian/control"
DEPENDS=$(cd "$WORK/shlibs" && dpkg-shlibdeps -O -e"$DEB/usr/games/wrenfold" -e"$DEB/usr/games/wrenfold-headless" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
if [[ -z $DEPENDS ]]; then
  echo "package: dpkg-shlibdeps found no dependencies" >&2
  exit 1
fi
# The Debian changelog next to the upstream one, as Debian's tools ask.
printf 'wrenfold (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- Wrenfold developers <developers@wrenfold.invalid>  %s\n' \
  "$VERSION" "$VERSION" "$(date -R -u -d "@${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")" |
  gzip -9n >"$DEB/usr/share/doc/wrenfold/changelog.Debian.gz"
cat >"$DEB/DEBIAN/control" <<EOF
Package: wrenfold
Version: $VERSION
Architecture: $ARCH
Maintainer: Wrenfold developers <developers@wrenfold.invalid>
Installed-Size: $(du -sk --exclude=DEBIAN "$DEB" | cut -f1)
Depends: $DEPENDS
Recommends: desktop-file-utils
Section: games
Priority: optional
Description: launcher for Minecraft: Java Edition
 Wrenfold keeps any number of Minecraft: Java Edition installations. It
 fetches and verifies every file a version needs, installs mod loaders,
 signs players in, starts and watches the game, and finds and updates mods
 and modpacks.
 .
 The package also holds wrenfold-headless, the launcher without a window,
 driven by JSON commands on standard input.
EOF
(cd "$DEB" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
DEB_FILE=$DIST/wrenfold_${VERSION}_${ARCH}.deb
dpkg-deb --root-owner-group -Zxz --build "$DEB" "$DEB_FILE" >/dev/null
if command -v lintian >/dev/null; then
  # lintian refuses to run as root without this.
  lintian_out=$(lintian --allow-root --tag-display-limit 0 "$DEB_FILE" || true)
  [[ -n $lintian_out ]] && echo "$lintian_out"
  if grep -q '^E:' <<<"$lintian_out"; then
    echo "package: lintian reports errors" >&2
    exit 1
  fi
fi

# ---- the AppImage -----------------------------------------------------------
APPDIR=$WORK/AppDir
mkdir -p "$APPDIR/usr/bin" "$APPDIR/usr/lib/wrenfold"
cp -a "$ROOT/usr/bin/wrenfold" "$APPDIR/usr/bin/"
cp -a "$ROOT/usr/share" "$APPDIR/usr/"
rm -f "$APPDIR/usr/share/man/man6/wrenfold-headless.6.gz"
# The program itself: the runtime sets APPDIR, and a script in between
# would cost a shell's start read through the mount.
ln -s usr/bin/wrenfold "$APPDIR/AppRun"
cp "$ROOT/usr/share/applications/com.ketlo.wrenfold.desktop" "$APPDIR/"
cp "$ROOT/usr/share/icons/hicolor/scalable/apps/com.ketlo.wrenfold.svg" "$APPDIR/"
cp "$ROOT/usr/share/icons/hicolor/256x256/apps/com.ketlo.wrenfold.png" "$APPDIR/.DirIcon"
# The player's machine gives what packaging/appimage/host-libraries names;
# every other library the program needs, and what those need in turn, is
# carried in usr/lib/wrenfold, found through the loader's search paths on
# this machine. Each carried library's notices go beside Wrenfold's.
host=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' packaging/appimage/host-libraries)
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
declare -A found
while read -r soname path; do found[$soname]=$path; done < <(ldd "$APPDIR/usr/bin/wrenfold" |
  awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }')
NOTICES=$APPDIR/usr/share/doc/wrenfold/third-party
mkdir -p "$NOTICES"
# The notices of the Debian package that holds FILE.
notice_of() {
  local package="" path
  # dpkg knows a file by the path its package gave, with or without /usr.
  for path in "$1" "$(realpath "$1")"; do
    for path in "$path" "${path#/usr}" "/usr${path#/usr}"; do
      [[ -n $package ]] || package=$(dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1) || true
    done
  done
  [[ -n $package && -f /usr/share/doc/$package/copyright ]] || {
    echo "package: no licence found for $1" >&2
    exit 1
  }
  cp "/usr/share/doc/$package/copyright" "$NOTICES/$package.copyright"
}
mapfile -t queue < <(needed "$APPDIR/usr/bin/wrenfold")
while ((${#queue[@]})); do
  soname=${queue[0]}
  queue=("${queue[@]:1}")
  grep -qxF "$soname" <<<"$host" && continue
  [[ -e $APPDIR/usr/lib/wrenfold/$soname ]] && continue
  path=${found[$soname]:-}
  if [[ -z $path ]]; then
    echo "package: the program needs $soname, which this machine does not have" >&2
    exit 1
  fi
  cp -L "$path" "$APPDIR/usr/lib/wrenfold/$soname"
  chmod 0644 "$APPDIR/usr/lib/wrenfold/$soname"
  notice_of "$path"
  mapfile -t -O "${#queue[@]}" queue < <(needed "$path")
done
# The runtime's own static libraries, which build-dir/packaging names.
while read -r archive; do notice_of "$archive"; done <"$BUILD_DIR/packaging/appimage-runtime-libraries"
carry_common_licenses "$NOTICES"
# Only the carried libraries are looked for in the bundle: every search there
# that misses costs a round trip to the runtime in the mounted image, and a
# search path on the program or a carried library would be tried for each of
# the machine's libraries too. So one empty library, the first the program
# needs (by its path from the program), needs every carried library and alone
# searches the bundle; the loader takes them all in before any other library's
# needs, and the program and the carried libraries search only the machine's
# own paths, for the machine's libraries. (A carried library named by path in
# each need instead would be refused by the loader's check of symbol versions,
# which knows a library by the name it was loaded under.)
CARRIED=libwrenfold-carried.so
carried=("$APPDIR"/usr/lib/wrenfold/*.so*)
carried=("${carried[@]##*/}")
cc -shared -nostdlib -Wl,-soname,$CARRIED -Wl,-z,noexecstack -o "$APPDIR/usr/lib/wrenfold/$CARRIED" -x c /dev/null
# (One change a call: this patchelf garbles the names when it is given both.)
patchelf $(printf -- '--add-needed %s ' "${carried[@]}") "$APPDIR/usr/lib/wrenfold/$CARRIED"
patchelf --set-rpath '$ORIGIN' "$APPDIR/usr/lib/wrenfold/$CARRIED"
drop=()
for soname in $(needed "$APPDIR/usr/bin/wrenfold"); do
  [[ -e $APPDIR/usr/lib/wrenfold/$soname ]] && drop+=(--remove-needed "$soname")
done
patchelf "${drop[@]}" "$APPDIR/usr/bin/wrenfold"
patchelf --remove-rpath "$APPDIR/usr/bin/wrenfold"
patchelf --add-needed "\$ORIGIN/../lib/wrenfold/$CARRIED" "$APPDIR/usr/bin/wrenfold"
for soname in "${carried[@]}"; do
  patchelf --remove-rpath "$APPDIR/usr/lib/wrenfold/$soname"
done
bash scripts/make_appimage.sh "$BUILD_DIR/packaging/wrenfold_appimage_runtime" "$APPDIR" \
  "$DIST/Wrenfold-$VERSION-$MACHINE.AppImage"

echo "package: wrote $(cd "$DIST" && ls -1 | tr '\n' ' ')"

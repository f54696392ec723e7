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
# GIO finds the handler of wrenfold: links in the cache desktop-file-utils writes.
[[ $(dpkg-deb -f "$deb" Recommends) == *desktop-file-utils* ]] || fail "the package does not recommend desktop-file-utils"

# Its files in a clean root: stripped programs, entries the desktop's tools accept.
root=$work/root
dpkg-deb -x "$deb" "$root"
debug_listing=$(tar -tf "$work/dist/wrenfold-$version-$(uname -m)-debug.tar")
for program in "$root"/usr/games/wrenfold "$root"/usr/games/wrenfold-headless; do
  [[ -x $program ]] || fail "$program is missing"
  sections=$(readelf -S "$program")
  [[ $sections != *.debug_info* ]] || fail "$program is not stripped"
  [[ $sections == *.gnu_debuglink* ]] || fail "$program has no debug link"
  # Its debug information where gdb looks: under its build id, and beside
  # the installed program's path.
  id=$(readelf -n "$program" | sed -n 's/^ *Build ID: *//p')
  grep -qx "usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" <<<"$debug_listing" ||
    fail "the debug files lack $(basename "$program")'s build id $id"
  grep -qx "usr/lib/debug/usr/games/$(basename "$program").debug" <<<"$debug_listing" ||
    fail "the debug files lack /usr/lib/debug/usr/games/$(basename "$program").debug"
done
desktop-file-validate "$root/usr/share/applications/com.ketlo.wrenfold.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.ketlo.wrenfold.metainfo.xml" >/dev/null

# The runner from the extracted tree starts and answers.
home=$work/home
mkdir -p "$home"
answer=$(echo '{"id":1,"cmd":"get_common_config","args":{}}' |
  unshare --net env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" "$root/usr/games/wrenfold-headless" --wait-started)
grep -q '^{"id":1,"ok":{' <<<"$answer" || fail "the extracted runner did not answer: $answer"
# The man page's FILES against that home: each folder the runner made is
# named there, and each folder named there is one the runner made or the
# window's own web storage (named by its application id).
named=$(zcat "$root/usr/share/man/man6/wrenfold.6.gz" | sed -n '/^\.SH FILES/,/^\.SH /s/^\.I \(.*\/\)$/\1/p' |
  sed -e 's|^\$XDG_DATA_HOME/|data/|' -e 's|^\$XDG_CACHE_HOME/|cache/|' -e 's|^\$XDG_CONFIG_HOME/|config/|')
[[ -n $named ]] || fail "the man page names no files"
while read -r made; do
  [[ $'\n'$named == *$'\n'"$made/"* ]] || fail "the man page's FILES do not name the folder $made/ the runner made"
done < <(cd "$home" && find . -mindepth 2 -maxdepth 2 -type d -printf '%P\n' | sort)
while read -r folder; do
  [[ -d $home/$folder || ${folder%/} == */com.ketlo.wrenfold ]] || fail "the man page names $folder, which the launcher does not make"
done <<<"$named"

# The AppImage: the type-2 mark, and a tree whose program finds every library.
[[ $(od -An -tx1 -j8 -N3 "$appimage" | tr -d ' \n') == 414902 ]] || fail "the AppImage lacks its mark"
(cd "$work" && "$appimage" --appimage-extract)
[[ -x $work/squashfs-root/AppRun && -x $work/squashfs-root/usr/bin/wrenfold ]] || fail "the AppImage lacks its program"
libraries=$(ldd "$work/squashfs-root/usr/bin/wrenfold")
[[ $libraries != *"not found"* ]] || fail "the AppImage's program misses libraries: $libraries"
# What the image needs of the player's machine: every library its programs
# and libraries name that it does not carry, each of them one the host gives
# (packaging/appimage/host-libraries); and the newest glibc and libstdc++
# symbol versions among them, which the README names.
host=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' packaging/appimage/host-libraries)
carried=$work/squashfs-root/usr/lib/wrenfold
# Only the carried libraries are looked for in the bundle: one library needs
# them all and alone has a search path (its own folder); the program names it
# by path and names no carried library itself, and each carried library the
# loader finds is the bundle's, not the machine's.
needs="" versions=""
while IFS= read -r -d '' file; do
  readelf -h "$file" >/dev/null 2>&1 || continue
  dynamic=$(readelf -d "$file")
  while read -r soname; do
    case $soname in
      '$ORIGIN/'*) [[ -e $(dirname "$file")/${soname#\$ORIGIN/} ]] || fail "$file needs $soname, which the image lacks" ;;
      */*) fail "$file needs $soname by a path outside the image" ;;
      *) needs+=$soname$'\n' ;;
    esac
  done < <(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")
  versions+=$(readelf -V --wide "$file" | sed -n 's/.*Name: \(GLIBC\(XX\)\{0,1\}_[0-9.]*\).*/\1/p')$'\n'
  [[ $dynamic != *'(RPATH)'* ]] || fail "$file has an RPATH, which every library it loads would search"
  runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dynamic")
  if [[ $file == "$carried/libwrenfold-carried.so" ]]; then
    [[ $runpath == '$ORIGIN' ]] || fail "the library of the carried ones searches '$runpath', not its own folder"
  else
    [[ -z $runpath ]] || fail "$file searches $runpath for every library it needs"
  fi
done < <(find "$work/squashfs-root" -type f -print0)
[[ -e $carried/libwrenfold-carried.so ]] || fail "the AppImage lacks the library that brings in the carried ones"
while read -r soname; do
  [[ ! -e $carried/$soname ]] || fail "the program would look for the carried $soname on the machine"
done < <(readelf -d "$work/squashfs-root/usr/bin/wrenfold" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
while read -r soname path; do
  [[ ! -e $carried/$soname || $(realpath "$path") == "$(realpath "$carried/$soname")" ]] ||
    fail "the program loads $path, not the carried $soname"
done < <(awk '$2 == "=>" { print $1, $3 }' <<<"$libraries")
outside=$(sort -u <<<"$needs" | while read -r soname; do
  if [[ -n $soname && ! -e $carried/$soname ]]; then echo "$soname"; fi
done)
echo "check_package: the AppImage needs of the host: $(tr '\n' ' ' <<<"$outside")"
unexpected=$(grep -vxF -f <(echo "$host") <<<"$outside" || true)
[[ -z $unexpected ]] || fail "the AppImage needs libraries the host need not have: $unexpected"
newest() { grep "^$1_[0-9]" <<<"$versions" | sed "s/^$1_//" | sort -V | tail -1; }
glibc=$(newest GLIBC) glibcxx=$(newest GLIBCXX)
grep -qF "glibc $glibc or newer" README.md || fail "the README does not say the AppImage needs glibc $glibc"
grep -qF "(GLIBCXX_$glibcxx)" README.md || fail "the README does not say the AppImage needs GLIBCXX_$glibcxx"
# The notices of what the AppImage carries: each carried library's and the
# runtime's static libraries'.
notices=$work/squashfs-root/usr/share/doc/wrenfold/third-party
for name in libfuse3 squashfs liblzo2 libcurl; do
  compgen -G "$notices/*$name*.copyright" >/dev/null || fail "the AppImage carries no notice of $name"
done
# No ICU: the program's Unicode tables are compiled in.
! compgen -G "$carried/libicu*" >/dev/null || fail "the AppImage carries ICU: $(ls "$carried")"

# Every npm package the pages are built from (the lock file's packages that
# are not only for development) is named in each package's notices with its
# licence text.
mapfile -t page_packages < <(node -e '
  const lock = require(process.argv[1]);
  for (const [path, p] of Object.entries(lock.packages))
    if (path && !p.dev) console.log(path.replace(/^.*node_modules\//, ""));
' "$PWD/assets/ui/package-lock.json")
((${#page_packages[@]})) || fail "the pages' lock file names no package"
check_page_notices() {
  local notices=$1/pages.txt name
  [[ -s $notices ]] || fail "$2 carries no notices of the pages' npm packages"
  for name in "${page_packages[@]}"; do
    awk -v head="==== $name " 'index($0, head) == 1 { on = 1; next } /^==== / { on = 0 } on && NF { n++ } END { exit n < 3 }' \
      "$notices" || fail "$2 does not name $name with its licence text"
  done
}
# The licence texts the notices point at in /usr/share/common-licenses,
# carried beside them where the machine need not be Debian.
check_common_licenses() {
  local name
  for name in $(grep -ohE '/usr/share/common-licenses/[A-Za-z0-9.+_-]*[A-Za-z0-9+_-]' "$1"/*.copyright | sed 's|.*/||' | sort -u); do
    [[ -s $1/common-licenses/$name ]] || fail "$2's notices name /usr/share/common-licenses/$name, which it does not carry"
  done
}
check_page_notices "$root/usr/share/doc/wrenfold/third-party" "the .deb"
check_page_notices "$notices" "the AppImage"
check_common_licenses "$notices" "the AppImage"
tar_tree=$work/tar
mkdir -p "$tar_tree"
tar -xzf "$tarball" -C "$tar_tree"
check_page_notices "$tar_tree/wrenfold-$version/share/doc/wrenfold/third-party" "the tarball"
check_common_licenses "$tar_tree/wrenfold-$version/share/doc/wrenfold/third-party" "the tarball"

# The tarball: the installed tree under one folder.
# (Listed first: grep -q would end the pipe before tar.)
listing=$(tar -tzf "$tarball")
grep -qx "wrenfold-$version/bin/wrenfold" <<<"$listing" || fail "the tarball lacks bin/wrenfold"
grep -qx "wrenfold-$version/share/doc/wrenfold/third-party/nlohmann-json3-dev.copyright" <<<"$listing" ||
  fail "the tarball lacks the notices of the code compiled in"
echo "check_package: the .deb, the tarball and the AppImage are sound"

#!/usr/bin/env bash
# Builds the Debian package of Orvel, orvel_<version>_<arch>.deb, from a build tree: the files
# that `cmake --install` puts under /usr (the product program, desktop entry, icons, metadata,
# manual page), the package's copyright and changelog, and the dependencies that
# dpkg-shlibdeps works out from the program's shared libraries. lintian then checks the result;
# a package it finds fault with is not written.
#
#   scripts/package-deb.sh [--build-dir build/release] [--out DIR]
#
# Prints the path of the package. Users install it with `apt install ./orvel_<version>_amd64.deb`.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/package-deb.sh [options]

  --build-dir DIR    the build tree (default: build/release; configured like the release
                     script does when it is new)
  --out DIR          where to write the package (default: <build dir>/publish)
  --maintainer TEXT  the package's Maintainer field (default: $DEBFULLNAME <$DEBEMAIL>, else
                     "Ostrelia <packages@ostrelia.org>")
  --no-lintian       skip the lintian check
EOF
}

die() {
  echo "package-deb.sh: $*" >&2
  exit 1
}

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="" out="" maintainer="" lintian=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir | --out | --maintainer)
      [ $# -ge 2 ] || die "$1 needs a value"
      case "$1" in
        --build-dir) build_dir="$2" ;;
        --out) out="$2" ;;
        --maintainer) maintainer="$2" ;;
      esac
      shift 2
      ;;
    --no-lintian) lintian=0; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; die "unknown argument: $1" ;;
  esac
done

for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture; do
  command -v "$tool" >/dev/null || die "$tool is not installed (Debian package dpkg-dev)"
done
if [ "$lintian" = 1 ]; then
  command -v lintian >/dev/null || die "lintian is not installed (or pass --no-lintian)"
fi

build_dir="$(realpath -m "${build_dir:-$source_dir/build/release}")"
out="$(realpath -m "${out:-$build_dir/publish}")"
if [ -z "$maintainer" ]; then
  if [ -n "${DEBEMAIL:-}" ]; then
    maintainer="${DEBFULLNAME:-Ostrelia} <$DEBEMAIL>"
  else
    maintainer="Ostrelia <packages@ostrelia.org>"
  fi
fi

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  echo "==> configuring $build_dir" >&2
  # As in the release script: a Release build whose warnings do not stop the package.
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DORVEL_BUILD_TESTS=OFF >&2
fi
echo "==> building orvel in $build_dir" >&2
cmake --build "$build_dir" --target orvel >&2 || die "building orvel failed"

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt" | head -n 1
}
version="$(cache_value ORVEL_VERSION)"
homepage="$(cache_value ORVEL_APP_ORIGIN)"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+ ]] || die "the build's version '$version' is not a release version"
# Debian orders a pre-release below its release with "~" and build metadata above it with
# "+"; a hyphen would start a Debian revision, so those inside either part become dots.
core="${version%%[-+]*}" pre="" build=""
case "${version#"$core"}" in -*) pre="${version#"$core"-}" && pre="${pre%%+*}" ;; esac
case "$version" in *+*) build="${version#*+}" ;; esac
deb_version="$core${pre:+~${pre//-/.}}${build:++${build//-/.}}"
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"

work="$(mktemp -d "${TMPDIR:-/tmp}/orvel-deb.XXXXXX")"
trap 'rm -rf "$work"' EXIT
root="$work/root"

echo "==> installing into the package tree" >&2
# --strip: the package ships no debugging symbols. The umask keeps the modes Debian expects.
(umask 022 && DESTDIR="$root" cmake --install "$build_dir" --prefix /usr --strip >&2) ||
  die "cmake --install failed"
[ -x "$root/usr/bin/orvel" ] || die "the installation holds no usr/bin/orvel"
if [ -n "$(find "$root" -mindepth 1 -maxdepth 1 ! -name usr)" ]; then
  die "the installation writes outside /usr"
fi
# Starting with the session is each user's own choice (Start at Login writes the user's entry);
# an autostart entry of the package's would start Orvel for everyone.
if [ -n "$(find "$root" -path '*/autostart/*' -print -quit)" ]; then
  die "the installation holds an autostart entry"
fi

umask 022
doc="$root/usr/share/doc/orvel"
mkdir -p "$doc"
install -m 0644 "$source_dir/data/debian/copyright" "$doc/copyright"
# Manual pages and changelogs are shipped compressed, without a time stamp in the header.
find "$root/usr/share/man" -type f ! -name '*.gz' -exec gzip -9n {} +
# The release date of the changelog: SOURCE_DATE_EPOCH for a reproducible package, else now.
date_rfc2822="$(LC_ALL=C date -u -R ${SOURCE_DATE_EPOCH:+-d "@$SOURCE_DATE_EPOCH"})"
cat >"$doc/changelog" <<EOF
orvel ($deb_version) stable; urgency=medium

  * Orvel $version.

 -- $maintainer  $date_rfc2822
EOF
gzip -9n "$doc/changelog"
chmod -R u=rwX,go=rX "$root"
chmod 0755 "$root/usr/bin/orvel"
# The launcher loads the program from its private library folder.
core=("$root"/usr/lib/orvel/lib*-core.so)
[ -f "${core[0]}" ] || die "the installation holds no usr/lib/orvel/lib*-core.so"
# What --strip leaves that a program never reads at run time (as Debian's own tools strip).
strip --remove-section=.comment --remove-section=.note "$root/usr/bin/orvel" "${core[@]}"

# dpkg-shlibdeps reads the package's names from a debian/control of the tree it runs in.
mkdir -p "$work/src/debian"
printf 'Source: orvel\n\nPackage: orvel\nArchitecture: any\n' >"$work/src/debian/control"
shlibs="$(cd "$work/src" && dpkg-shlibdeps -O -e"$root/usr/bin/orvel" "${core[@]/#/-e}" 2>"$work/shlibdeps.log")" || {
  cat "$work/shlibdeps.log" >&2
  die "dpkg-shlibdeps failed"
}
depends="${shlibs#shlibs:Depends=}"
[ -n "$depends" ] && [ "$depends" != "$shlibs" ] || die "dpkg-shlibdeps found no dependencies"
# The libraries the program opens only when the update work needs them are not in its ELF
# dependencies, so dpkg-shlibdeps cannot see them. Their packages' shlibs entries say what to
# depend on, as they would for a linked library.
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
IFS=';' read -r -a deferred <<<"$(cache_value ORVEL_DEFERRED_SONAMES)"
[ "${#deferred[@]}" -gt 0 ] || die "the build names no libraries that the program opens itself"
for soname in "${deferred[@]}"; do
  owner="$(dpkg-query -S "/usr/lib/$multiarch/$soname" 2>/dev/null | head -n 1)"
  owner="${owner%%: *}"
  [ -n "$owner" ] || die "no installed package holds $soname"
  # libcurl.so.4 is "libcurl 4" in a shlibs file.
  name="${soname%%.so.*}" soversion="${soname#*.so.}"
  entry="$(dpkg-query --control-show "$owner" shlibs 2>/dev/null |
           awk -v n="$name" -v v="$soversion" '$1 == n && $2 == v && NF > 2 {
             $1 = ""; $2 = ""; sub(/^ +/, ""); print; exit }')"
  [ -n "$entry" ] || die "the package $owner has no shlibs entry for $soname"
  depends="$depends, $entry"
done
# Beyond the libraries: links open through xdg-open, and the update check's TLS needs the
# system's certificate authorities.
depends="$depends, ca-certificates, xdg-utils"

installed_size="$(du -k -s --apparent-size "$root" | cut -f1)"
mkdir -p "$root/DEBIAN"
sed -e "s|@VERSION@|$deb_version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
    -e "s|@INSTALLED_SIZE@|$installed_size|" -e "s|@DEPENDS@|$depends|" \
    -e "s|@HOMEPAGE@|$homepage|" "$source_dir/data/debian/control.in" >"$root/DEBIAN/control"
chmod 0644 "$root/DEBIAN/control"
(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"

mkdir -p "$out"
package="$out/orvel_${deb_version}_${arch}.deb"
echo "==> writing $package" >&2
dpkg-deb --root-owner-group -Zxz --build "$root" "$work/orvel.deb" >&2 ||
  die "dpkg-deb could not build the package"

if [ "$lintian" = 1 ]; then
  echo "==> lintian" >&2
  # Warnings and errors stop the release; informational tags are shown.
  if ! lintian --display-info --fail-on error,warning "$work/orvel.deb" >&2; then
    die "lintian finds fault with the package (see above); it was not written"
  fi
fi
mv -f "$work/orvel.deb" "$package"
echo "$package"

#!/usr/bin/env bash
# Builds a release of Orvel, signs its archive with the maker's minisign key and writes the
# release manifest: everything the update server serves under <update base URL>/dmg/.
#
#   scripts/release.sh --key ~/.minisign/orvel.key [--version 0.2.0] [--notes "What is new"]
#
# The output directory then holds Orvel.app.tar.gz, its signature Orvel.app.tar.gz.minisig
# and latest.json. The secret key is only read, by minisign; it is never copied anywhere.
# A product release also gets its Debian package, orvel_<version>_amd64.deb (made by
# scripts/package-deb.sh from the same build), written beside the output directory.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/release.sh --key PATH [options] [-- CMAKE_CONFIGURE_ARGS...]

  --key PATH         the maker's minisign secret key (required); minisign asks for its
                     password on the terminal unless the key has none
  --out DIR          where to write the release (default: <build dir>/publish/dmg)
  --base-url URL     where the archive will be served (default: $ORVEL_UPDATE_BASE_URL/dmg,
                     or the build's update base URL followed by /dmg)
  --variant KIND     product (default) or local (the demo and test build)
  --build-dir DIR    the build tree (default: build/release, or build/release-local)
  --version V        configure the build for release V (for example 0.2.0) first
  --notes TEXT       release notes for the manifest (default: "Orvel <version>")
  --deb-out DIR      where to write the Debian package of a product release
                     (default: <build dir>/publish)
  --no-deb           make no Debian package

Arguments after "--" are passed to cmake when the build tree is configured.
EOF
}

die() {
  echo "release.sh: $*" >&2
  exit 1
}

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
key="" out="" base_url="" variant="product" build_dir="" version="" notes="" deb_out="" deb=1
cmake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --key | --out | --base-url | --variant | --build-dir | --version | --notes | --deb-out)
      [ $# -ge 2 ] || die "$1 needs a value"
      case "$1" in
        --key) key="$2" ;;
        --out) out="$2" ;;
        --base-url) base_url="$2" ;;
        --variant) variant="$2" ;;
        --build-dir) build_dir="$2" ;;
        --version) version="$2" ;;
        --notes) notes="$2" ;;
        --deb-out) deb_out="$2" ;;
      esac
      shift 2
      ;;
    --no-deb) deb=0; shift ;;
    -h | --help) usage; exit 0 ;;
    --) shift; cmake_args=("$@"); break ;;
    *) usage >&2; die "unknown argument: $1" ;;
  esac
done

[ -n "$key" ] || { usage >&2; die "--key is required"; }
if [ ! -f "$key" ] || [ ! -r "$key" ]; then die "cannot read the secret key $key"; fi
command -v minisign >/dev/null || die "minisign is not installed (Debian package minisign)"

case "$variant" in
  product)
    bundle_target=orvel_bundle_archive bundle_dir_name=product
    version_var=ORVEL_VERSION base_url_var=ORVEL_UPDATE_BASE_URL
    default_build_dir="$source_dir/build/release"
    ;;
  local)
    bundle_target=orvel_local_bundle_archive bundle_dir_name=local
    version_var=ORVEL_LOCAL_VERSION base_url_var=ORVEL_LOCAL_UPDATE_BASE_URL
    default_build_dir="$source_dir/build/release-local"
    ;;
  *) die "--variant must be product or local, not $variant" ;;
esac

# The version travels in a tab-separated trusted comment and in file names: one plain
# semantic version, as the configure step also demands.
semver='^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'
if [ -n "$version" ] && ! [[ "$version" =~ $semver ]]; then
  die "--version must be a semantic version such as 0.2.0, not '$version'"
fi

build_dir="$(realpath -m "${build_dir:-$default_build_dir}")"
out="$(realpath -m "${out:-$build_dir/publish/dmg}")"
key="$(realpath "$key")"
case "$key/" in
  "$out"/*) die "the secret key must not lie in the output directory $out, which gets published" ;;
esac

# Configure when the tree is new or a version is asked for; otherwise the build system
# re-runs cmake by itself when it needs to.
configure=(cmake -S "$source_dir" -B "$build_dir")
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  # The release preset's settings, except that warnings stay warnings: GCC's optimiser warns
  # falsely about code that is fine, and that must not stop a release (CI keeps -Werror).
  configure+=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_BUILD_TESTS=OFF)
fi
if [ -n "$version" ]; then
  configure+=("-D$version_var=$version")
fi
if [ ! -f "$build_dir/CMakeCache.txt" ] || [ -n "$version" ] || [ ${#cmake_args[@]} -gt 0 ]; then
  echo "==> configuring $build_dir" >&2
  "${configure[@]}" "${cmake_args[@]}" >&2
fi

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt" | head -n 1
}

echo "==> building $bundle_target" >&2
if ! cmake --build "$build_dir" --target "$bundle_target" >&2; then
  if ! grep -q "$bundle_target" "$build_dir/build.ninja" 2>/dev/null &&
     ! grep -rqs "$bundle_target" "$build_dir/Makefile" 2>/dev/null; then
    die "the build has no target $bundle_target: does CMakeLists.txt include cmake/OrvelBundle.cmake?"
  fi
  die "building $bundle_target failed"
fi

bundle_dir="$build_dir/bundle/$bundle_dir_name"
archive="$bundle_dir/Orvel.app.tar.gz"
info="$bundle_dir/Orvel.app/Contents/Info"
[ -f "$archive" ] || die "the build did not produce $archive"
[ -f "$info" ] || die "the build did not produce $info"

# The version the bundle was built with is what the manifest announces and the signature
# names; it must be what the program inside reports too.
built_version="$(sed -n 's/^version=//p' "$info" | head -n 1)"
[ -n "$built_version" ] || die "$info names no version"
if [ -n "$version" ] && [ "$built_version" != "$version" ]; then
  die "asked for version $version but the bundle was built as $built_version"
fi
[[ "$built_version" =~ $semver ]] || die "the bundle's version '$built_version' is not a semantic version"
version="$built_version"

# The installer drops the first path component of every entry, so anything beside Orvel.app
# at the top would be spread into the bundle.
listing="$(tar -tzf "$archive")" || die "$archive is not a gzip-compressed tar"
if grep -qv '^Orvel\.app\(/\|$\)' <<<"$listing"; then
  die "$archive holds entries outside Orvel.app"
fi
grep -qx 'Orvel\.app/Contents/MacOS/orvel' <<<"$listing" ||
  die "$archive lacks Orvel.app/Contents/MacOS/orvel"

if [ -z "$base_url" ]; then
  if [ -n "${ORVEL_UPDATE_BASE_URL:-}" ]; then
    base_url="$ORVEL_UPDATE_BASE_URL/dmg"
  else
    base_url="$(cache_value "$base_url_var")/dmg"
  fi
fi
base_url="${base_url%/}"
[[ "$base_url" =~ ^https://[^/]+ ]] || die "the base URL must be an https URL, not '$base_url'"

archive_name="Orvel.app.tar.gz"
mkdir -p "$out"
cp -f "$archive" "$out/$archive_name"
rm -f "$out/$archive_name.minisig" "$out/latest.json"

# The fields of the trusted comment are separated by tabs; the update client checks the
# version field against the version the manifest announces.
trusted="timestamp:$(date +%s)"$'\t'"file:$archive_name"$'\t'"version:$version"
echo "==> signing $out/$archive_name" >&2
minisign -S -s "$key" -m "$out/$archive_name" -x "$out/$archive_name.minisig" -t "$trusted" >&2 ||
  die "minisign could not sign the archive"

# A release signed with another key than the one compiled into the build would be refused by
# every copy of it. The local build's key is made per build tree, so there it only warns.
compiled_pub="$(mktemp)"
trap 'rm -f "$compiled_pub"' EXIT
if [ "$variant" = local ] && [ -f "$build_dir/local-update-key/update.pub" ]; then
  cp "$build_dir/local-update-key/update.pub" "$compiled_pub"
else
  cache_value ORVEL_UPDATE_PUBKEY | base64 -d >"$compiled_pub" 2>/dev/null || true
fi
if ! minisign -V -q -p "$compiled_pub" -m "$out/$archive_name" -x "$out/$archive_name.minisig" \
    >/dev/null 2>&1; then
  if [ "$variant" = product ]; then
    rm -f "$out/$archive_name.minisig"
    die "the signature does not verify with the update key compiled into this build" \
        "(ORVEL_UPDATE_PUBKEY): installed copies would refuse this release"
  fi
  echo "release.sh: warning: the signature does not verify with this build's local update key" >&2
fi

[ -n "$notes" ] || notes="Orvel $version"
pub_date="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
signature="$(base64 -w 0 "$out/$archive_name.minisig")"
/usr/bin/python3 - "$out/latest.json" "$version" "$notes" "$pub_date" \
    "$base_url/$archive_name" "$signature" <<'EOF'
import json
import os
import sys

path, version, notes, pub_date, url, signature = sys.argv[1:]
entry = {"url": url, "signature": signature}
manifest = {
    "version": version,
    "notes": notes,
    "pub_date": pub_date,
    # The client tries the installer-specific key first, then the plain one.
    "platforms": {"linux-x86_64-app": entry, "linux-x86_64": dict(entry)},
}
with open(path + ".part", "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2, ensure_ascii=False)
    f.write("\n")
os.replace(path + ".part", path)
EOF

echo "==> Orvel $version is ready to publish at $base_url/:" >&2
for file in "$archive_name" "$archive_name.minisig" latest.json; do
  echo "$out/$file"
done

# The package installs the product program system-wide; the local variant's program is not
# what cmake --install ships, so it gets none.
if [ "$variant" = product ] && [ "$deb" = 1 ]; then
  "$source_dir/scripts/package-deb.sh" --build-dir "$build_dir" \
    --out "$(realpath -m "${deb_out:-$build_dir/publish}")" ||
    die "the Debian package could not be made (--no-deb skips it)"
fi

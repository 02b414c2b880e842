#!/bin/sh
# Installation of a ~200 MB release archive by the bundle installer, against unpacking the same
# archive with tar -xzf. Goal: the installer's median within 1.2 times tar's.
#
#   bench/install_bench.sh [build-dir] [rounds]
#
# Needs tests/tools/installer_tool in the build directory (ninja orvel_installer_tool). The
# installer does more than tar: it also writes the data to disk before the swap (syncfs) and
# removes the old bundle, so "tar + sync" is shown as well, tar followed by sync.
set -eu

build_dir=${1:-${ORVEL_BUILD_DIR:-build/dev}}
rounds=${2:-5}
tool="$build_dir/tests/tools/installer_tool"
[ -x "$tool" ] || { echo "missing $tool: build orvel_installer_tool first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvel-install-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A bundle shaped like a release: an incompressible executable-sized blob (as packed resources
# are) and shared libraries, which compress like executables do.
app="$work/src/Orvel.app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Frameworks" "$app/Contents/Resources"
head -c 140000000 /dev/urandom > "$app/Contents/MacOS/orvel"
chmod 0755 "$app/Contents/MacOS/orvel"
total=0
for lib in /usr/lib/x86_64-linux-gnu/*.so.* /usr/lib/*/*.so*; do
  [ -f "$lib" ] && [ ! -L "$lib" ] || continue
  cp "$lib" "$app/Contents/Frameworks/"
  total=$((total + $(stat -c %s "$lib")))
  [ "$total" -lt 160000000 ] || break
done
printf 'identifier=org.ostrelia.orvel\nversion=9.9.9\n' > "$app/Contents/Info"
tar -C "$work/src" -czf "$work/Orvel.app.tar.gz" Orvel.app
files=$(find "$app" | wc -l)
echo "archive: $(du -m "$work/Orvel.app.tar.gz" | cut -f1) MB compressed," \
     "$(du -sm "$app" | cut -f1) MB unpacked, $files entries"

now() { date +%s.%N; }
diff() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", a / b }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: > "$work/installer.times"
: > "$work/tar.times"
: > "$work/tarsync.times"
for round in $(seq "$rounds"); do
  # The installer replaces an old bundle of the same size, as an update does.
  rm -rf "$work/apps"
  mkdir -p "$work/apps"
  cp -a "$app" "$work/apps/Orvel.app"
  sync
  # The tool reads the archive into memory first, as the update task holds it after the
  # download, and reports the time of the installation alone.
  out=$(TMPDIR="$work" "$tool" "$work/Orvel.app.tar.gz" "$work/apps/Orvel.app" --timings \
        2> "$work/steps")
  [ "$out" = installed ] || { echo "installer failed: $out" >&2; exit 1; }
  awk '$1 == "total" { printf "%.3f\n", $2 / 1000 }' "$work/steps" >> "$work/installer.times"

  rm -rf "$work/x"
  mkdir "$work/x"
  sync
  start=$(now)
  tar -C "$work/x" -xzf "$work/Orvel.app.tar.gz"
  end=$(now)
  sync
  synced=$(now)
  diff "$start" "$end" >> "$work/tar.times"
  diff "$start" "$synced" >> "$work/tarsync.times"
  echo "round $round: installer $(tail -1 "$work/installer.times") s," \
       "tar $(tail -1 "$work/tar.times") s, tar + sync $(tail -1 "$work/tarsync.times") s"
done

installer=$(median < "$work/installer.times")
tar_only=$(median < "$work/tar.times")
tar_sync=$(median < "$work/tarsync.times")
echo "median: installer ${installer} s, tar -xzf ${tar_only} s, tar -xzf + sync ${tar_sync} s"
echo "ratio installer / tar: $(ratio "$installer" "$tar_only")," \
     "installer / (tar + sync): $(ratio "$installer" "$tar_sync") (goal <= 1.2)"

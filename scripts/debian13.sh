#!/usr/bin/env bash
# The Debian 13 stage of the test command: builds this checkout in a Debian 13 (trixie) root and
# runs the unit tests and a chosen set of GUI tests there, and installs the Debian package made
# on this machine (Debian 12) into that root.
#
#   scripts/debian13.sh            the whole stage (needs root)
#   scripts/debian13.sh root       only make (or check) the cached root and print its path
#   scripts/debian13.sh shell      a shell in a throwaway copy of the root, checkout bound in
#   scripts/debian13.sh run CMD... a command there
#
# The root is made with debootstrap from the archive this machine's apt uses, and the build and
# test dependencies are installed there with scripts/install-deps.sh. It is kept under
# /var/cache/orvel-debian13 as a cache only: its name carries a hash of install-deps.sh and the
# release, a root without its completion mark is made anew, and every run works on an overlay
# over it, so nothing a run does stays in the cache. A machine without the cache makes it.
#
# WebKit's web-process sandbox (bubblewrap) refuses to start in a plain chroot, so the root is
# entered in private mount and PID namespaces where it is a mount point of its own
# (pivot_root); the GUI tests then make their own namespaces inside, as on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$(pwd)

release=trixie
cache_top=${ORVEL_DEBIAN13_CACHE:-/var/cache/orvel-debian13}
build_dir="$checkout/build/debian13"
# The Debian 12 tree whose package goes into the root.
host_build_dir="$checkout/build/ci"
# The tests of the stage: the unit tests, the window showing the page, an offline start and a
# crashed web process, a relaunch showing it (also with the desktop's activation token, under
# X11, sway and GNOME Shell), a posted notification, the accessibility tree, and the package of
# Debian 12 installed here.
gui_tests='^(gui\.test_shell|gui\.test_recovery|gui\.test_relaunch|gui\.test_relaunch_activation|gui\.test_page_notifications|gui\.test_accessibility|gui\.test_package_from_debian12)$'

die() {
  echo "debian13.sh: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, namespaces, mounts)"

# The archive of this machine's apt: the first URIs of the main Debian source.
archive_url() {
  local url=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    url=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' \
      /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$url" ] && [ -f /etc/apt/sources.list ]; then
    url=$(awk '$1 == "deb" && $3 !~ /security/ {print $2; exit}' /etc/apt/sources.list)
  fi
  echo "${url:-http://deb.debian.org/debian}"
}

key=$( (cat scripts/install-deps.sh; echo "$release ccache") | sha256sum | cut -c1-16)
root="$cache_top/$release-$key"

# Runs "$@" in the root through an overlay in private namespaces. ORVEL_ROOT_NET=host keeps
# the machine's network (installing packages); otherwise the root has loopback only.
in_root() {
  local lower=$1
  shift
  local net=(--net)
  [ "${ORVEL_ROOT_NET:-}" = host ] && net=()
  unshare --mount --pid --fork --kill-child "${net[@]}" --propagation private \
    bash -c "$(declare -f enter_root); enter_root \"\$@\"" enter_root "$lower" "$checkout" "$@"
}

# Inside the namespaces: the overlay as the new /, the system file systems, the checkout at its
# own path, then pivot_root into it and the command.
enter_root() {
  local lower=$1 checkout=$2
  shift 2
  # The mount point is shared by all runs; each run's tmpfs on it is its own namespace's.
  local scratch=$lower.mnt
  mkdir -p "$scratch"
  mount -t tmpfs tmpfs "$scratch"
  mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$scratch/upper,workdir=$scratch/work" \
    "$scratch/root"
  local new=$scratch/root
  mount -t proc proc "$new/proc"
  mount --rbind /dev "$new/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$new/dev/shm"
  mount -t sysfs sysfs "$new/sys"
  mount -t tmpfs -o mode=1777 tmpfs "$new/tmp"
  cp /etc/resolv.conf "$new/etc/resolv.conf" 2>/dev/null || true
  mkdir -p "$new$checkout"
  mount --bind "$checkout" "$new$checkout"
  if [ -n "${ORVEL_CCACHE_DIR:-}" ]; then
    mkdir -p "$new/var/cache/ccache"
    mount --bind "$ORVEL_CCACHE_DIR" "$new/var/cache/ccache"
  fi
  mkdir -p "$new/oldroot"
  cd "$new"
  pivot_root . oldroot
  umount -l /oldroot
  cd /
  exec chroot . /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb CCACHE_DIR=/var/cache/ccache "$@"
}

make_root() {
  if [ -f "$root/.orvel-complete" ]; then
    return
  fi
  # Two runs on one machine make the root once: the second waits for the first's.
  mkdir -p "$cache_top"
  exec 9>"$cache_top/lock"
  flock 9
  if [ -f "$root/.orvel-complete" ]; then
    exec 9>&-
    return
  fi
  echo "== debian13: making the $release root in $root"
  rm -rf "$root" "$root.new"
  mkdir -p "$cache_top"
  # Older roots (another install-deps.sh) are no use any more.
  find "$cache_top" -mindepth 1 -maxdepth 1 -name "$release-*" -exec rm -rf {} +
  local url
  url=$(archive_url)
  debootstrap --variant=minbase "$release" "$root.new" "$url" >"$cache_top/debootstrap.log" 2>&1 ||
    { tail -n 30 "$cache_top/debootstrap.log" >&2; die "debootstrap failed"; }
  # Only the main component, as on this machine; the security archive is not needed for tests.
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' "$url" "$release" \
    /usr/share/keyrings/debian-archive-keyring.gpg >"$root.new/etc/apt/sources.list.d/debian.sources"
  rm -f "$root.new/etc/apt/sources.list"
  # No documentation or man pages beyond what the tests read, and no recommends.
  printf 'APT::Install-Recommends "false";\n' >"$root.new/etc/apt/apt.conf.d/90orvel"
  mkdir -p "$root.new/tmp/deps"
  cp scripts/install-deps.sh "$root.new/tmp/deps/"
  # Services must not start inside the root.
  printf '#!/bin/sh\nexit 101\n' >"$root.new/usr/sbin/policy-rc.d"
  chmod 755 "$root.new/usr/sbin/policy-rc.d"
  ORVEL_ROOT_NET=host in_root_direct "$root.new" /bin/bash -c \
    'apt-get update -qq && /tmp/deps/install-deps.sh build run test &&
     DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ccache >/dev/null && apt-get clean'
  rm -rf "$root.new/tmp/deps"
  touch "$root.new/.orvel-complete"
  mv "$root.new" "$root"
  exec 9>&-
}

# Like in_root, but without an overlay: for filling the root itself.
in_root_direct() {
  local target=$1
  shift
  unshare --mount --pid --fork --kill-child --propagation private bash -c '
    set -e
    target=$1; shift
    mount -t proc proc "$target/proc"
    mount --rbind /dev "$target/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$target/dev/shm"
    mount -t sysfs sysfs "$target/sys"
    cp /etc/resolv.conf "$target/etc/resolv.conf"
    exec chroot "$target" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"' in_root_direct "$target" "$@"
}

# A root whose packages are broken (an interrupted run, a changed archive) is made anew once.
check_root() {
  if ! in_root "$root" /bin/bash -c 'dpkg --audit | grep -q . && exit 1; command -v cmake >/dev/null'; then
    echo "== debian13: the cached root is broken; making it anew"
    rm -f "$root/.orvel-complete"
    make_root
  fi
}

case "${1:-stage}" in
  root)
    make_root
    check_root
    echo "$root"
    exit 0
    ;;
  shell)
    make_root
    in_root "$root" /bin/bash
    exit $?
    ;;
  run)
    shift
    make_root
    export ORVEL_CCACHE_DIR=$cache_top/ccache
    mkdir -p "$ORVEL_CCACHE_DIR"
    in_root "$root" "$@"
    exit $?
    ;;
  stage) ;;
  *) die "usage: $0 [stage|root|shell|run CMD...]" ;;
esac

started=$(date +%s)
make_root
check_root
echo "== debian13: root ready after $(($(date +%s) - started)) s"

# The package of Debian 12, made from its ci tree, for the root to install.
deb_dir="$build_dir-deb"
if [ ! -f "$host_build_dir/build.ninja" ]; then
  cmake --preset ci >/dev/null
fi
cmake --build "$host_build_dir"
rm -rf "$deb_dir"
scripts/package-deb.sh --build-dir "$host_build_dir" --out "$deb_dir" --no-lintian >/dev/null
deb=$(ls "$deb_dir"/orvel_*.deb)
echo "== debian13: package of Debian 12: $deb"

ccache_dir="$cache_top/ccache"
mkdir -p "$ccache_dir"
export ORVEL_CCACHE_DIR=$ccache_dir
in_root "$root" /bin/bash -c '
  set -e
  cd "$1"
  . /etc/os-release
  echo "== debian13: $PRETTY_NAME, GTK $(pkg-config --modversion gtk4), WebKitGTK $(pkg-config --modversion webkitgtk-6.0), $(g++ --version | head -n 1)"
  cmake --preset ci -B "$2" -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
    -DORVEL_DEBIAN12_PACKAGE="$3" >/dev/null
  cmake --build "$2"
  ctest --test-dir "$2" --output-on-failure --timeout 900 -j2 -L unit
  ctest --test-dir "$2" --output-on-failure --timeout 900 -j2 -R "$4"
' debian13 "$checkout" "$build_dir" "$deb" "$gui_tests"
echo "== debian13: stage took $(($(date +%s) - started)) s"

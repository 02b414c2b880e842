#!/usr/bin/env bash
# Installs the Debian packages Orvel needs, on Debian 12 (bookworm) or 13 (trixie). "build" is enough to compile; "run" adds what
# the demo needs; "test" adds what the test suite drives (with the tools that make and check
# the Debian package); "fuzz" the compiler of the fuzzers. Runs apt-get only when something
# is missing, so repeated runs are quick.
set -euo pipefail

# Package names that differ between the releases are chosen by the running one.
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case "$release" in
  bookworm | trixie) ;;
  *) echo "install-deps.sh: Debian 12 (bookworm) or 13 (trixie) expected, not '$release'" >&2
     exit 2 ;;
esac

build=(cmake ninja-build g++ pkg-config libgtk-4-dev libwebkitgtk-6.0-dev libcurl4-openssl-dev
       nlohmann-json3-dev libsodium-dev libarchive-dev libbrotli-dev libidn2-dev minisign
       libenchant-2-dev)
# Opening links (xdg-utils) and TLS in the web view (glib-networking, ca-certificates) are
# needed only when Orvel runs.
run=(xdg-utils glib-networking ca-certificates
     python3 openssl xvfb imagemagick dbus dbus-x11 x11-utils xdotool util-linux libglib2.0-bin)
test=(clang-format libgtest-dev libgmock-dev googletest xdotool openbox python3-dbus python3-gi gir1.2-gtk-4.0
      gir1.2-glib-2.0 iproute2 curl procps desktop-file-utils appstream groff-base man-db weston
      dpkg-dev lintian binutils
      tesseract-ocr tesseract-ocr-eng poppler-utils
      hunspell-en-us
      sway gnome-shell gjs kwin-wayland python3-xlib pulseaudio pulseaudio-utils
      at-spi2-core python3-pyatspi)
# The stage that builds and tests on Debian 13 makes its root with debootstrap.
if [ "$release" = bookworm ]; then
  test+=(debootstrap)
fi

# Debian 13 no longer has clang 16; there run scripts/fuzz.sh with ORVEL_FUZZ_CXX=clang++-19
# and ORVEL_FUZZ_CC=clang-19.
if [ "$release" = bookworm ]; then
  fuzz=(clang-16 libclang-rt-16-dev)
else
  fuzz=(clang-19 libclang-rt-19-dev)
fi

wanted=("${build[@]}")
for kind in "$@"; do
  case "$kind" in
    build) ;;
    run) wanted+=("${run[@]}") ;;
    test) wanted+=("${run[@]}" "${test[@]}") ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    *) echo "usage: $0 [build] [run] [test] [fuzz]" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

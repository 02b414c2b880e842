#!/usr/bin/env bash
# Builds Orvel and shows it doing its job on an offline machine: a small demo web application
# of ours is served over HTTPS on loopback, and an Orvel build whose compiled-in origin is
# that demo origin (https://localhost:8443) opens it. The same server is the demo build's
# update server; it announces the running version, so Orvel finds itself up to date. Without
# a display it runs under Xvfb and saves a screenshot once the page has loaded. Runs until
# interrupted (Ctrl+C).
#
#   scripts/run-demo.sh            the demo application in Orvel's window
#   scripts/run-demo.sh --update   the same, then a self-update: release 0.2.0 of the demo
#                                  build is made and signed with the release script and
#                                  published; Orvel, running from an application bundle,
#                                  offers it, installs it and restarts into it
#
# The demo builds in build/dev; ORVEL_DEMO_BUILD_DIR names another configured tree instead.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

update=0
case "${1:-}" in
  "") ;;
  --update) update=1 ;;
  -h | --help) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "usage: scripts/run-demo.sh [--update]" >&2; exit 2 ;;
esac

next_version=0.2.0
dev="${ORVEL_DEMO_BUILD_DIR:-$root/build/dev}"
release_tree="$root/build/demo-release"
publish="$release_tree/publish/dmg"

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$dev/CMakeCache.txt" | head -n 1
}

if [ "${ORVEL_DEMO_INSIDE:-}" != 1 ]; then
  scripts/install-deps.sh build run
  [ -n "${ORVEL_DEMO_BUILD_DIR:-}" ] || cmake --preset dev >/dev/null
  cmake --build "$dev" --target orvel_local
  if [ "$(id -u)" -ne 0 ]; then
    echo "The demo trusts its own test certificate through a private mount namespace," >&2
    echo "which needs root. Run it as root, or build the product (see docs/building.md)." >&2
    exit 1
  fi
  if [ "$update" = 1 ]; then
    # The running copy is a bundle (only bundles update themselves) of the demo build.
    cmake --build "$dev" --target orvel_local_bundle
    version=$(cache_value ORVEL_LOCAL_VERSION)
    if [ "$(printf '%s\n' "$version" "$next_version" | sort -V | tail -n 1)" != "$next_version" ] ||
       [ "$version" = "$next_version" ]; then
      echo "The demo build is already at $version; the demo release $next_version would not be newer." >&2
      exit 1
    fi
    # The release is built in a tree of its own that trusts the demo build's key, so the
    # release after it could be signed with the same key.
    mkdir -p "$release_tree/local-update-key"
    cp -f "$dev/local-update-key/update.key" "$dev/local-update-key/update.pub" \
          "$release_tree/local-update-key/"
    echo "==> Making release $next_version of the demo build with the release script"
    echo "    (a Release build in $release_tree: the first run compiles for a few minutes)."
    scripts/release.sh --key "$dev/local-update-key/update.key" --variant local \
      --version "$next_version" --build-dir "$release_tree" --out "$publish" \
      --base-url "$(cache_value ORVEL_LOCAL_UPDATE_BASE_URL)/dmg" \
      --notes "Orvel $next_version, the demo's update" >/dev/null
    echo "==> Release $next_version is signed and ready to publish in $publish"
  fi
  # A private mount namespace lets the demo's CA be trusted without touching the machine.
  ORVEL_DEMO_INSIDE=1 exec unshare --mount --propagation private "$0" "$@"
fi

state=$(mktemp -d /tmp/orvel-demo.XXXXXX)
pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "Orvel demo stopped."
  exit 0
}
trap cleanup INT TERM EXIT

version=$(cache_value ORVEL_LOCAL_VERSION)
base_url=$(cache_value ORVEL_LOCAL_UPDATE_BASE_URL)
update_path="/${base_url#https://*/}/dmg"
server_args=(--cert-dir "$state" --port 8443 --version "$version" --update-path "$update_path")
[ "$update" = 1 ] && server_args+=(--updates "$publish")
/usr/bin/python3 scripts/demo_server.py "${server_args[@]}" >"$state/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$state/server.log" && break; sleep 0.1; done
grep -q '^ready' "$state/server.log" || { cat "$state/server.log" >&2; exit 1; }

cat /etc/ssl/certs/ca-certificates.crt "$state/ca.pem" >"$state/ca-bundle.crt"
mount --bind "$state/ca-bundle.crt" /etc/ssl/certs/ca-certificates.crt

if [ -z "${DISPLAY:-}" ]; then
  Xvfb :73 -screen 0 1400x1000x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  export DISPLAY=:73
  for _ in $(seq 100); do [ -S /tmp/.X11-unix/X73 ] && break; sleep 0.1; done
  headless=1
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  eval "$(dbus-launch --sh-syntax)"
  pids+=("$DBUS_SESSION_BUS_PID")
fi

if [ "$update" = 1 ]; then
  # A copy of the bundle, so the update replaces the copy and the build stays as it was.
  bundle="$state/Applications/Orvel.app"
  mkdir -p "$state/Applications"
  cp -a "$dev/bundle/local/Orvel.app" "$bundle"
  exe="$bundle/Contents/MacOS/orvel"
else
  exe="$dev/src/main/orvel-local"
fi

# Orvel's update lines go to the terminal and into a log the demo follows.
touch "$state/orvel.log"
"$exe" 2> >(tee -a "$state/orvel.log" >&2) &
orvel_pid=$!
pids+=("$orvel_pid")
echo "Orvel $version is running (pid $orvel_pid), showing https://localhost:8443 ."

# Saves a screenshot of a window once it shows more than a handful of colours (software
# rendering under Xvfb can paint a while after the load event). Colours are counted below
# the menu bar only: its text alone has dozens of shades.
screenshot() {
  local window=$1 shot=$2 colours
  for _ in $(seq 60); do
    import -window "${window:-root}" "$shot"
    colours=$(convert "$shot" -gravity south -crop 100%x90%+0+0 +repage -format '%k' info: \
              2>/dev/null || echo 0)
    [ "$colours" -gt 16 ] && break
    sleep 1
  done
}

# Waits up to $2 tenths of a second for a line matching $1 in the file $3.
wait_for_line() {
  for _ in $(seq "$2"); do grep -q -- "$1" "$3" && return 0; sleep 0.1; done
  grep -q -- "$1" "$3"
}

if wait_for_line '^loaded' 300 "$state/server.log"; then
  window=$(xdotool search --onlyvisible --pid "$orvel_pid" --name '^Orvel$' 2>/dev/null |
           head -n 1 || true)
  screenshot "$window" "$state/orvel-demo.png"
  echo "Screenshot of the window: $state/orvel-demo.png"
else
  echo "The demo page did not report its load within 30 s." >&2
fi
[ -n "${headless:-}" ] && echo "(No display was set: Orvel runs under Xvfb on $DISPLAY.)"

if [ "$update" = 0 ]; then
  # Orvel asks the demo server 20 s after it starts; say what it learnt.
  (wait_for_line '^manifest ' 900 "$state/server.log" &&
     echo "Orvel checked for updates: $version is the latest release on the demo server.") &
  pids+=($!)
fi

if [ "$update" = 1 ]; then
  echo "Release $next_version is published at $base_url/dmg/latest.json; Orvel checks for"
  echo "updates 20 s after it starts."
  if ! wait_for_line " -> $next_version available" 900 "$state/orvel.log"; then
    echo "Orvel did not offer release $next_version within 90 s." >&2
    exit 1
  fi
  dialog=""
  for _ in $(seq 300); do
    dialog=$(xdotool search --onlyvisible --name '^Orvel update$' 2>/dev/null | head -n 1 || true)
    [ -n "$dialog" ] && break
    sleep 0.1
  done
  [ -n "$dialog" ] || { echo "The update dialog did not appear." >&2; exit 1; }
  sleep 2 # let it paint, and pass the dialog's guard against keys typed in flight
  import -window "$dialog" "$state/orvel-update-dialog.png"
  echo "Screenshot of the update dialog: $state/orvel-update-dialog.png"
  if [ -n "${headless:-}" ]; then
    echo "No one can click on a headless display: the demo clicks \"Install and restart\""
    echo "itself (xdotool)."
    # "Install and restart" is the right-most button at the bottom of the dialog.
    for _ in 1 2 3; do
      read -r x y width height < <(xwininfo -id "$dialog" | awk '
        /Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
        /Width:/ {w=$NF} /Height:/ {h=$NF} END {print x, y, w, h}')
      xdotool mousemove --sync $((x + width - 94)) $((y + height - 34)) click 1
      wait_for_line '^orvel-update: downloaded' 100 "$state/orvel.log" && break
    done
  else
    echo "Click \"Install and restart\" in the dialog."
  fi
  if ! wait_for_line '^orvel-update: signature verified, installed, restarting' 6000 \
      "$state/orvel.log"; then
    echo "Orvel did not install the release." >&2
    exit 1
  fi
  wait "$orvel_pid" || true
  # The old process has handed over to the new release at the same path.
  new_pid=""
  for _ in $(seq 300); do
    for dir in /proc/[0-9]*; do
      if [ "$(readlink "$dir/exe" 2>/dev/null)" = "$exe" ]; then new_pid=${dir#/proc/}; break; fi
    done
    [ -n "$new_pid" ] && break
    sleep 0.1
  done
  [ -n "$new_pid" ] || { echo "No Orvel runs from $bundle after the restart." >&2; exit 1; }
  orvel_pid=$new_pid
  pids+=("$orvel_pid")
  installed=$(sed -n 's/^version=//p' "$bundle/Contents/Info")
  echo "Orvel $installed is running (pid $orvel_pid) from $bundle."
  window=""
  for _ in $(seq 600); do
    window=$(xdotool search --onlyvisible --pid "$orvel_pid" --name '^Orvel$' 2>/dev/null |
             head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.1
  done
  if [ -n "$window" ]; then
    screenshot "$window" "$state/orvel-demo-$installed.png"
    echo "Screenshot of the window after the update: $state/orvel-demo-$installed.png"
  else
    echo "The window of Orvel $installed did not appear within 60 s." >&2
  fi
fi

echo "Press Ctrl+C to stop."
while kill -0 "$orvel_pid" 2>/dev/null; do sleep 1; done

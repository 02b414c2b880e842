#!/usr/bin/env bash
# Builds Orvel and shows it doing its job on an offline machine: a small demo web application
# of ours is served over HTTPS on loopback, and an Orvel build whose compiled-in origin is
# that demo origin (https://localhost:8443) opens it. Without a display it runs under Xvfb and
# saves a screenshot once the page has loaded. Runs until interrupted (Ctrl+C).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${ORVEL_DEMO_INSIDE:-}" != 1 ]; then
  scripts/install-deps.sh build run
  cmake --preset dev >/dev/null
  cmake --build --preset dev --target orvel_local
  if [ "$(id -u)" -ne 0 ]; then
    echo "The demo trusts its own test certificate through a private mount namespace," >&2
    echo "which needs root. Run it as root, or build the product (see README)." >&2
    exit 1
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

/usr/bin/python3 scripts/demo_server.py --cert-dir "$state" --port 8443 >"$state/server.log" 2>&1 &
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

"$root/build/dev/src/main/orvel-local" &
orvel_pid=$!
pids+=("$orvel_pid")
echo "Orvel is running (pid $orvel_pid), showing https://localhost:8443 ."

for _ in $(seq 300); do grep -q '^loaded' "$state/server.log" && break; sleep 0.1; done
if grep -q '^loaded' "$state/server.log"; then
  window=$(xdotool search --onlyvisible --name '^Orvel$' 2>/dev/null | head -n 1 || true)
  shot="$state/orvel-demo.png"
  # Software rendering under Xvfb can paint a while after the load event: wait for the page
  # to show (more than a handful of colours) before keeping the screenshot.
  for _ in $(seq 60); do
    import -window "${window:-root}" "$shot"
    # Count colours below the menu bar only: its text alone has dozens of shades.
    colours=$(convert "$shot" -gravity south -crop 100%x90%+0+0 +repage -format '%k' info: \
              2>/dev/null || echo 0)
    [ "$colours" -gt 16 ] && break
    sleep 1
  done
  echo "Screenshot of the window: $shot"
else
  echo "The demo page did not report its load within 30 s." >&2
fi
[ -n "${headless:-}" ] && echo "(No display was set: Orvel runs under Xvfb on $DISPLAY.)"
echo "Press Ctrl+C to stop."
wait "$orvel_pid" || true

#!/usr/bin/env bash
# Installs what is missing, builds, and runs the shell on the sample payload. Without a display
# server it runs under Xvfb and saves a screenshot of the window every few seconds to
# build/run-screenshot.png, so the start-up can be followed on a headless machine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
BUILD_DIR=build scripts/build.sh brivantix sample_payload
exe=build/bin/brivantix
if [ ! -x "$exe" ]; then
  echo "[run] the shell executable is not built yet" >&2
  exit 1
fi
# The built-in update origin is a placeholder until a release sets its own (a build setting): keep
# the sample run on this machine unless an origin is given explicitly.
export BRIVANTA_RUNTIME_UPDATE_MANIFEST_BASE_URL="${BRIVANTA_RUNTIME_UPDATE_MANIFEST_BASE_URL-}"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$exe"
fi

echo "[run] no display server: starting Xvfb; screenshots go to build/run-screenshot.png"
work=$(mktemp -d /tmp/brx-run-XXXXXX)
# -noreset: a shell that starts itself again (after an update) finds the server as it left it.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
shot_pid=""
trap 'kill $shot_pid 2>/dev/null || true; kill $xvfb_pid 2>/dev/null || true; rm -rf "$work"' EXIT
display=""
for _ in $(seq 1 100); do
  display=$(tr -dc '0-9' <"$work/display" 2>/dev/null || true)
  [ -n "$display" ] && [ -e "/tmp/.X11-unix/X$display" ] && break
  sleep 0.1
done
display=":$display"
export DISPLAY=$display
( while sleep 3; do
    if command -v import >/dev/null 2>&1; then import -window root build/run-screenshot.png 2>/dev/null || true; fi
  done ) &
shot_pid=$!
if command -v dbus-run-session >/dev/null 2>&1; then
  dbus-run-session -- "$exe"
else
  "$exe"
fi

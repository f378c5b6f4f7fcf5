#!/usr/bin/env bash
# Takes a picture of the shell's window inside a window manager's frame, to look at its icon in
# the title bar. Not part of the test suites: it needs a window manager (openbox, whose default
# title bar shows the window icon first), which the tests do not.
#
#   tests/e2e/run_with_xvfb.sh tests/e2e/window_icon_screenshot.sh <brivantix> <output.png>
set -euo pipefail

binary=$1
output=$2
work=$(mktemp -d /tmp/brx-icon-shot-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "${pid}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "${work}"
}
trap cleanup EXIT

openbox --sm-disable >"${work}/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done

mkdir -p "${work}/home"
HOME="${work}/home" XDG_DATA_HOME="${work}/home/data" BRIVANTA_RUNTIME_UPDATE_MANIFEST_BASE_URL="" \
  BRIVANTA_SENTRY_DSN="" SDL_AUDIODRIVER=dummy WEBKIT_DISABLE_COMPOSITING_MODE=1 "${binary}" >"${work}/shell.log" 2>&1 &
pids+=($!)

# The frame exists once the manager has reparented the window titled BRIVANTIX and drawn its icon.
for _ in $(seq 1 300); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"BRIVANTIX"'; then
    id=$(xwininfo -root -tree | grep '"BRIVANTIX"' | head -1 | awk '{print $1}')
    xprop -id "${id}" _NET_WM_ICON 2>/dev/null | grep -q 'Icon' && break
  fi
  sleep 0.1
done
xprop -id "${id}" WM_CLASS _NET_WM_ICON | head -3 >&2
# Let the page paint its first screen before the picture.
sleep 8
import -window root "${output}"
echo "saved ${output}"

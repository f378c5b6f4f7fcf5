#!/usr/bin/env bash
# Runs a command against a private X server: starts Xvfb on the first free display number from 90
# upwards, exports DISPLAY, runs the command and stops the server again.
set -euo pipefail

display=90
while [ -e "/tmp/.X${display}-lock" ] || [ -e "/tmp/.X11-unix/X${display}" ]; do
  display=$((display + 1))
done

Xvfb ":${display}" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() {
  kill "${xvfb_pid}" 2>/dev/null || true
  wait "${xvfb_pid}" 2>/dev/null || true
}
trap cleanup EXIT

for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X${display}" ] && break
  sleep 0.1
done
if [ ! -e "/tmp/.X11-unix/X${display}" ]; then
  echo "Xvfb did not start on :${display}" >&2
  exit 1
fi

export DISPLAY=":${display}"
export GDK_BACKEND=x11
export LIBGL_ALWAYS_SOFTWARE=1
export NO_AT_BRIDGE=1
# WebKit wants a session bus for some of its services; the CI machine has none.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null 2>&1; then
  exec_prefix=(dbus-run-session --)
else
  exec_prefix=()
fi
"${exec_prefix[@]}" "$@"

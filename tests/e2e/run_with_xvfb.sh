#!/usr/bin/env bash
# Runs a command against a private X server and stops the server again. Xvfb picks a free display
# number itself (-displayfd), so runs started at the same moment never share one server. It keeps
# running as it is when its last client leaves (-noreset): a server that resets then drops a client
# that connects meanwhile, as a shell started again just after the first one closed does.
set -euo pipefail

work=$(mktemp -d /tmp/brx-xvfb-XXXXXX)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"${work}/display" >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() {
  kill "${xvfb_pid}" 2>/dev/null || true
  wait "${xvfb_pid}" 2>/dev/null || true
  rm -rf "${work}"
}
trap cleanup EXIT

display=""
for _ in $(seq 1 100); do
  display=$(tr -dc '0-9' <"${work}/display" 2>/dev/null || true)
  [ -n "${display}" ] && [ -e "/tmp/.X11-unix/X${display}" ] && break
  sleep 0.1
done
if [ -z "${display}" ] || [ ! -e "/tmp/.X11-unix/X${display}" ]; then
  echo "Xvfb did not start" >&2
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

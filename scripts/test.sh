#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit, integration, page and window
# suites on the normal build, then the unit and integration suites again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

# One run at a time in a checkout: two would build into the same folders and start the window
# suites' services on the same ports.
mkdir -p build
exec {run_lock}>build/.test-run.lock
if ! flock -n "$run_lock"; then
  echo "[test] another test run is using this checkout; wait for it to end or stop it first" >&2
  exit 75
fi

scripts/setup.sh
jobs=$(nproc)
sanitizers=1
if [ "${BRX_SKIP_SANITIZERS:-0}" = "1" ]; then sanitizers=0; fi

# Every step below runs in a session of its own, so that it can be ended whole: the window suites
# start Xvfb, the shell and its services, none of which may outlive the run. A signal to this script
# ends the running steps at once (it waits on them, never runs them in the foreground). A pipe ties
# each step to this script as well: however the script ends, by a signal to its group, a crash or
# SIGKILL, the pipe's only writer is gone, and a watcher in each step's session ends that session.
# The script runs without job control, so a step's pid is also its session's process group.
guard_dir=$(mktemp -d "${TMPDIR:-/tmp}/brx-test.XXXXXX")
mkfifo -m 600 "$guard_dir/guard"
exec {guard_hold}<>"$guard_dir/guard"
exec {guard_in}<"$guard_dir/guard" {guard_out}>"$guard_dir/guard"
exec {guard_hold}>&-
rm -rf "$guard_dir"
steps=()

# start_step COMMAND...: starts the command in a session of its own, with this script's output;
# its pid is left in $step_pid.
start_step() {
  setsid bash -c '
    exec </dev/null
    { while read -r -u 3 _; do :; done; kill -TERM 0; } &
    watcher=$!
    "$@" 3<&- &
    step=$!
    status=0
    wait "$step" || status=$?
    kill "$watcher" 2>/dev/null || true
    exit "$status"
  ' step "$@" 3<&"$guard_in" {guard_out}>&- &
  step_pid=$!
  steps+=("$step_pid")
}

# wait_step PID: waits for the step and answers its status. A step whose session has ended whole
# is forgotten, so that its number, once free, is never taken for another's.
wait_step() {
  local status=0 pid kept=()
  wait "$1" || status=$?
  if ! kill -0 -- "-$1" 2>/dev/null; then
    for pid in "${steps[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    steps=("${kept[@]}")
  fi
  return "$status"
}

run_step() {
  start_step "$@"
  wait_step "$step_pid"
}

# Ends every step still running and waits for what they started to stop (the window suites close
# the shell and its services), so that nothing of this run holds a port once the script returns.
end_steps() {
  local pid
  for pid in "${steps[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${steps[@]}"; do
    for _ in $(seq 100); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
}
trap end_steps EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

echo "[test] build"
run_step env BUILD_DIR=build scripts/build.sh
echo "[test] unit, integration and page suites"
run_step ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs" --timeout 600 -LE gui

# The window suites run after the others: each starts real services on the shell's usual ports, and
# nothing else may be listening there or take those ports meanwhile. They mostly wait on the window
# and the services, so the sanitizer build, which opens no ports, is compiled beside them; their
# report follows the build's, and the sanitizer suites start once they are done.
echo "[test] window suites, in the background"
window_log=build/window-suites.log
start_step ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs" --timeout 600 -L gui \
  >"$window_log" 2>&1
window_pid=$step_pid
sanitizer_build=0
if [ $sanitizers = 1 ]; then
  echo "[test] sanitizer build"
  run_step env BUILD_DIR=build-asan BRX_SANITIZE=1 BUILD_TYPE=Debug scripts/build.sh || sanitizer_build=$?
fi
window=0
wait_step "$window_pid" || window=$?
echo "[test] window suites"
cat "$window_log"
failed=0
if [ $window != 0 ]; then echo "[test] the window suites failed" >&2; failed=$window; fi
if [ $sanitizer_build != 0 ]; then
  echo "[test] the sanitizer build failed" >&2
  if [ $failed = 0 ]; then failed=$sanitizer_build; fi
fi
if [ $failed != 0 ]; then exit $failed; fi

if [ $sanitizers = 1 ]; then
  echo "[test] unit and integration suites under ASan/UBSan"
  run_step env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$jobs" -L 'unit|integration' --timeout 900
fi

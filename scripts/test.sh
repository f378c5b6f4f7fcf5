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
# SIGKILL, the pipe's only writer is gone, and a watcher in each step's session ends that session:
# TERM first, then KILL for what is still there after ten seconds. Job control stays off, so that a
# step's pid is also its session's process group.
set +m
guard_dir=$(mktemp -d "${TMPDIR:-/tmp}/brx-test.XXXXXX")
mkfifo -m 600 "$guard_dir/guard"
exec {guard_hold}<>"$guard_dir/guard"
exec {guard_in}<"$guard_dir/guard" {guard_out}>"$guard_dir/guard"
exec {guard_hold}>&-
rm -rf "$guard_dir"
steps=()

# The start time of process PID, which tells it from a later process given the same number; nothing
# when no process has the number.
started_at() {
  local stat fields
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  read -ra fields <<<"${stat##*) }"
  echo "${fields[19]}"
}

# start_step COMMAND...: starts the command in a session of its own, with this script's output, and
# with the default actions of SIGINT and SIGQUIT, which a background job would otherwise ignore;
# its pid is left in $step_pid. Neither the lock nor the pipe's write end goes with it.
start_step() {
  setsid bash -c '
    exec </dev/null
    env --default-signal=INT,QUIT "$@" 3<&- &
    step=$!
    {
      trap "" TERM
      trap "exit 0" USR1
      while read -r -u 3 _; do :; done
      kill -TERM 0
      until_time=$((SECONDS + 10))
      while [ $SECONDS -lt $until_time ]; do
        left=0
        for pid in $(pgrep -g "$$"); do
          if [ "$pid" != "$BASHPID" ] && [ "$pid" != "$$" ]; then left=1; fi
        done
        if [ $left = 0 ]; then break; fi
        sleep 0.1
      done
      kill -KILL 0
    } &
    watcher=$!
    status=0
    wait "$step" || status=$?
    kill -USR1 "$watcher" 2>/dev/null || true
    exit "$status"
  ' step "$@" 3<&"$guard_in" {guard_out}>&- {run_lock}>&- &
  step_pid=$!
  steps+=("$step_pid:$(started_at "$step_pid")")
}

run_step() {
  start_step "$@"
  wait "$step_pid"
}

# Whether what is left of the step's process group is the step's: its leader still runs, or no
# process has the number (a group keeps its number taken while it has a member). Another process
# with the number means the number was free, so nothing of the step's session is left.
step_group_is_ours() {
  local now
  now=$(started_at "${1%%:*}")
  [ -z "$now" ] || [ "$now" = "${1#*:}" ]
}

# Ends every step still running and waits for what they started to stop (the window suites close
# the shell and its services), so that nothing of this run holds a port once the script returns.
# A second signal meanwhile does not cut the wait short.
end_steps() {
  trap '' HUP INT TERM
  local step
  exec {guard_out}>&-
  for step in "${steps[@]}"; do
    if step_group_is_ours "$step"; then kill -TERM -- "-${step%%:*}" 2>/dev/null || true; fi
  done
  for step in "${steps[@]}"; do
    local until_time=$((SECONDS + 12))
    while [ $SECONDS -lt $until_time ]; do
      step_group_is_ours "$step" && kill -0 -- "-${step%%:*}" 2>/dev/null || break
      sleep 0.1
    done
    if step_group_is_ours "$step"; then kill -KILL -- "-${step%%:*}" 2>/dev/null || true; fi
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
wait "$window_pid" || window=$?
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

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit, integration, page and window
# suites on the normal build, then the unit and integration suites again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)
sanitizers=1
if [ "${BRX_SKIP_SANITIZERS:-0}" = "1" ]; then sanitizers=0; fi

echo "[test] build"
BUILD_DIR=build scripts/build.sh
echo "[test] unit, integration and page suites"
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs" --timeout 600 -LE gui

# The window suites run after the others: each starts real services on the shell's usual ports, and
# nothing else may be listening there or take those ports meanwhile. They mostly wait on the window
# and the services, so the sanitizer build, which opens no ports, is compiled beside them; their
# report follows the build's, and the sanitizer suites start once they are done.
echo "[test] window suites, in the background"
window_log=build/window-suites.log
setsid -w ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs" --timeout 600 -L gui \
  >"$window_log" 2>&1 &
window_pid=$!
# A stopped or failing run ends the window suites with it, not leaving them to hold the ports.
trap 'kill -TERM -- "-$window_pid" 2>/dev/null || true' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
sanitizer_build=0
if [ $sanitizers = 1 ]; then
  echo "[test] sanitizer build"
  BUILD_DIR=build-asan BRX_SANITIZE=1 BUILD_TYPE=Debug scripts/build.sh || sanitizer_build=$?
fi
window=0
wait "$window_pid" || window=$?
trap - EXIT HUP INT TERM
echo "[test] window suites"
cat "$window_log"
if [ $window != 0 ]; then echo "[test] the window suites failed" >&2; exit $window; fi
if [ $sanitizer_build != 0 ]; then echo "[test] the sanitizer build failed" >&2; exit $sanitizer_build; fi

if [ $sanitizers = 1 ]; then
  echo "[test] unit and integration suites under ASan/UBSan"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$jobs" -L 'unit|integration' --timeout 900
fi

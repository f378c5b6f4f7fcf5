#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit, integration, page and window
# suites on the normal build, then the unit and integration suites again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

echo "[test] build"
BUILD_DIR=build scripts/build.sh
# The window suites run on their own, after the others: each starts real services on the shell's
# usual ports, and nothing else may be listening there or take those ports meanwhile.
echo "[test] unit, integration and page suites"
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs" --timeout 600 -LE gui
echo "[test] window suites"
ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs" --timeout 600 -L gui

if [ "${BRX_SKIP_SANITIZERS:-0}" != "1" ]; then
  echo "[test] sanitizer build"
  BUILD_DIR=build-asan BRX_SANITIZE=1 BUILD_TYPE=Debug scripts/build.sh
  echo "[test] unit and integration suites under ASan/UBSan"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure --no-tests=error -j"$jobs" -L 'unit|integration' --timeout 900
fi

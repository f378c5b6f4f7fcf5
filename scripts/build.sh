#!/usr/bin/env bash
# Configures and builds with Ninja and ccache. BUILD_DIR picks the folder (default: build);
# BRX_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
sanitize=OFF
bench=ON
# A sanitizer build only runs the unit and integration suites; benchmarks mean nothing there.
if [ "${BRX_SANITIZE:-0}" = "1" ]; then sanitize=ON; bench=OFF; fi
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths below the checkout are hashed relative to it, so a fresh clone elsewhere (CI's) hits the
# cache that an earlier build filled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DBRX_SANITIZE=$sanitize \
    -DBRX_BUILD_BENCH=$bench
fi
cmake --build "$build_dir" -- -j"$(nproc)" "$@"

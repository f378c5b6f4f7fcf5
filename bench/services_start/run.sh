#!/bin/sh
# Builds and runs the start-up benchmark in its own build directory (Release), printing the time
# from start_services to "all services healthy" against the services' own start-up time.
set -eu
root=$(CDPATH='' cd -- "$(dirname -- "$0")/../.." && pwd)
build="${BUILD_DIR:-$root/build-bench-services}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRX_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j3 services_start_bench >/dev/null
# The health wait's own progress lines go to standard error; only the comparison is shown.
"$build/bench/services_start_bench" "${1:-7}" 2>/dev/null

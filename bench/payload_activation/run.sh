#!/bin/sh
# First-run activation of the shipped payload (fingerprint + unpacking + flush) against
# `openssl dgst -sha256` plus `bsdtar -xzf` plus `sync -f` on the same synthetic archive, both on
# the disk of the build directory (on tmpfs the flush would cost nothing), or BRX_BENCH_WORK_DIR.
#   bench/payload_activation/run.sh [files] [megabytes] [rounds]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${BRX_BENCH_BUILD_DIR:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRX_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j3 payload_activation_bench
work="${BRX_BENCH_WORK_DIR:-$build}/brx-payload-bench-$$"
trap 'rm -rf "$work"' EXIT INT TERM
"$build/bench/payload_activation_bench" "$work" "${1:-30000}" "${2:-300}" "${3:-3}"

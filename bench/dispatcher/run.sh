#!/bin/sh
# The dispatcher benchmark on two processors, as on a 2-core machine.
# usage: bench/dispatcher/run.sh [build dir]
set -eu
build="${1:-build}"
work="$(mktemp -d "${TMPDIR:-/tmp}/brx-dispatcher-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
taskset -c 0,1 "$build/bench/dispatcher_bench" "$work"

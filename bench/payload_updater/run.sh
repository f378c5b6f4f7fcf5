#!/usr/bin/env bash
# Compares the payload updater with reference tools in one run, on tmpfs:
#  - a 1 GiB artifact from nginx over loopback: download_with_resume against the curl command line;
#  - sha256_file against `openssl dgst -sha256` on the same file;
#  - an update that changes 1% of a 30,000-file payload: bytes fetched and time against a full install.
# Usage: bench/payload_updater/run.sh [build-dir]
set -euo pipefail
build=${1:-build}
bench=$build/bench/payload_updater_bench
work=$(mktemp -d /dev/shm/brx-bench-XXXXXX)
trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
. "$(dirname "$0")/../support/loopback_nginx.sh"
start_loopback_nginx

size=$((1024 * 1024 * 1024))
head -c $size /dev/urandom > "$work/www/big.bin"
best() { sort -n | head -1; }

echo "== 1 GiB download over loopback (best of 3)"
ours=$(for i in 1 2 3; do rm -f "$work/out.bin"; "$bench" download "http://127.0.0.1:$port/big.bin" "$work/out.bin" $size; done | best)
theirs=$(for i in 1 2 3; do rm -f "$work/out.bin"; /usr/bin/time -f %e curl -s -o "$work/out.bin" "http://127.0.0.1:$port/big.bin" 2>&1; done | best)
echo "download_with_resume: ${ours}s  curl: ${theirs}s  throughput ratio (ours/curl): $(python3 -c "print(round($theirs/$ours, 3))")"

echo "== SHA-256 of 1 GiB (best of 3)"
ours=$(for i in 1 2 3; do "$bench" sha256 "$work/www/big.bin" | cut -d' ' -f1; done | best)
theirs=$(for i in 1 2 3; do /usr/bin/time -f %e openssl dgst -sha256 "$work/www/big.bin" 2>&1 >/dev/null; done | best)
echo "sha256_file: ${ours}s  openssl dgst: ${theirs}s  throughput ratio (ours/openssl): $(python3 -c "print(round($theirs/$ours, 3))")"
rm -f "$work/www/big.bin" "$work/out.bin"

echo "== update changing 1% of a 30,000-file payload"
"$bench" layout "$work/www" 30000
"$bench" update "$work/home" "http://127.0.0.1:$port" 30000

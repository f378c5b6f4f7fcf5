#!/usr/bin/env bash
# Compares the payload updater with reference tools in one run, on tmpfs:
#  - a 1 GiB artifact from nginx over loopback: download_with_resume against the curl command line;
#  - sha256_file against `openssl dgst -sha256` on the same file;
#  - an update that changes 1% of a 30,000-file payload: bytes fetched, and time against a full
#    install and against `cp -a` of the active tree, on tmpfs and on a disk-backed folder.
# Usage: bench/payload_updater/run.sh [build-dir]   (BRX_BENCH_UPDATE_ONLY=1 runs the update part
# alone; BRX_BENCH_DISK_DIR picks the disk-backed folder, by default the build folder)
set -euo pipefail
build=${1:-build}
bench=$build/bench/payload_updater_bench
work=$(mktemp -d /dev/shm/brx-bench-XXXXXX)
trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
. "$(dirname "$0")/../support/loopback_nginx.sh"
start_loopback_nginx

size=$((1024 * 1024 * 1024))
if [ "${BRX_BENCH_UPDATE_ONLY:-0}" != 1 ]; then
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
fi

echo "== update changing 1% of a 30,000-file payload"
"$bench" layout "$work/www" 30000
# The update against the full install and against `cp -a` of the active tree it reuses from, on
# tmpfs and on a disk-backed folder; the page cache is warm for both, as it is after a start-up.
disk=$(mktemp -d "${BRX_BENCH_DISK_DIR:-$PWD/$build}/brx-bench-disk-XXXXXX")
trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work" "$disk"' EXIT
for where in "$work" "$disk"; do
  kind=tmpfs; [ "$where" = "$disk" ] && kind="disk ($(df --output=fstype "$disk" | tail -1))"
  echo "-- on $kind"
  "$bench" update "$where/home" "http://127.0.0.1:$port" 30000 2>"$work/update.err" || { cat "$work/update.err"; exit 1; }
  ours=$(tail -1 "$work/update.err")
  theirs=$( { /usr/bin/time -f %e cp -a "$where/home/runtime/payloads/1.0.0" "$where/cp-copy"; } 2>&1 | tail -1)
  synced=$( { /usr/bin/time -f %e sh -c "cp -a '$where/home/runtime/payloads/1.0.0' '$where/cp-copy2' && sync -f '$where/cp-copy2'"; } 2>&1 | tail -1)
  echo "1% update: ${ours}s  cp -a: ${theirs}s  cp -a + sync -f: ${synced}s"
  echo "ratio update/cp -a: $(python3 -c "print(round($ours/$theirs, 3))")  update/(cp -a + sync -f): $(python3 -c "print(round($ours/$synced, 3))")"
  rm -rf "$where/home" "$where/cp-copy" "$where/cp-copy2"
done

#!/usr/bin/env bash
# Compares the shell updater's download and signature check of a 100 MB release archive with curl
# followed by `minisign -V`, in one run, from nginx over loopback on tmpfs (best of 5 each).
# Usage: bench/shell_update/run.sh [build-dir]
set -euo pipefail
build=${1:-build}
bench=$build/bench/shell_update_bench
work=$(mktemp -d /dev/shm/brx-bench-XXXXXX)
trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
. "$(dirname "$0")/../support/loopback_nginx.sh"
start_loopback_nginx
mkdir -p "$work/out"

head -c $((100 * 1000 * 1000)) /dev/urandom > "$work/www/release.tar.gz"
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -S -s "$work/key.sec" -m "$work/www/release.tar.gz" -x "$work/release.minisig" \
  -t "brivantix 9.9.9 linux-x86_64" >/dev/null
url="http://127.0.0.1:$port/release.tar.gz"
best() { sort -n | head -1; }

echo "== 100 MB shell release: download + signature check (best of 5)"
ours=$(for i in 1 2 3 4 5; do rm -rf "$work/out"/*; "$bench" "$url" "$work/release.minisig" "$work/key.pub" "$work/out"; done | best)
theirs=$(for i in 1 2 3 4 5; do
  rm -f "$work/ref.bin"
  python3 - "$url" "$work" <<'PY'
import subprocess, sys, time
url, work = sys.argv[1], sys.argv[2]
start = time.monotonic()
subprocess.run(["curl", "-s", "-f", "-o", f"{work}/ref.bin", url], check=True)
subprocess.run(["minisign", "-V", "-q", "-p", f"{work}/key.pub", "-x", f"{work}/release.minisig", "-m", f"{work}/ref.bin"], check=True)
print(f"{time.monotonic() - start:.3f}")
PY
done | best)
echo "shell updater: ${ours}s  curl + minisign -V: ${theirs}s  throughput ratio (ours/reference): $(python3 -c "print(round($theirs/$ours, 3))")"

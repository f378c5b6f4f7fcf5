#!/usr/bin/env bash
# Compares the shell's JSON reader with `python3 -c 'import json,sys; json.load(sys.stdin)'` on the
# same two bodies, in one run, from tmpfs: 16 MiB of nested brackets (refused by the shell's reader
# at its depth bound) and a 64 MiB flat array of empty arrays. Time is the whole process (start,
# reading the body, parsing and freeing it) and memory the peak resident size, both as
# /usr/bin/time sees them; best of 3 each. The shell's reader also reports what the parse itself
# took and added to the process's peak.
# Usage: bench/json_reader/run.sh [build-dir]
set -euo pipefail
build=${1:-build}
bench=$build/bench/json_reader_bench
work=$(mktemp -d /dev/shm/brx-json-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
half = 8 * 1024 * 1024
with open(f"{work}/nested.json", "w") as f:
    f.write("[" * half + "]" * half)
count = 64 * 1024 * 1024 // 3
with open(f"{work}/flat.json", "w") as f:
    f.write("[" + "[]," * (count - 1) + "[]]")
PY

# One run: "<seconds> <peak KiB>" of the whole process.
measure() {
  local body=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" < "$body" > "$work/out" 2> "$work/err" || true
  cat "$work/time" | tail -1
}
best() { sort -n -k1,1 | head -1; }

for name in nested flat; do
  body=$work/$name.json
  echo "== $name body: $(stat -c %s "$body") bytes (best of 3)"
  ours=$(for i in 1 2 3; do measure "$body" "$bench"; done | best)
  inner=$(cat "$work/out")
  theirs=$(for i in 1 2 3; do measure "$body" python3 -c 'import json,sys; json.load(sys.stdin)'; done | best)
  read -r ours_s ours_kib <<< "$ours"
  read -r theirs_s theirs_kib <<< "$theirs"
  read -r parse_s parse_peak parse_growth outcome <<< "$inner"
  echo "shell reader: ${ours_s}s ${ours_kib} KiB peak (parse ${parse_s}s, +${parse_growth} KiB: $outcome)"
  echo "python3 json: ${theirs_s}s ${theirs_kib} KiB peak ($(tail -1 "$work/err" | cut -c1-60))"
  python3 -c "print(f'ratios (shell/python): time {max($ours_s,0.01)/max($theirs_s,0.01):.3f}x, peak memory {$ours_kib/$theirs_kib:.3f}x')"
done

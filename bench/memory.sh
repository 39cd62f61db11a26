#!/usr/bin/env bash
# Peak resident memory of one full velmora run on the sample input, measured by GNU time.
#   bench/memory.sh [BUILD_DIR]     (default: build)
set -euo pipefail
build="${1:-build}"
bin="$build/model/velmora"
input="$build/sample_input.txt"
[ -x "$bin" ] || { echo "memory: no $bin; build first (make run)" >&2; exit 1; }
[ -f "$input" ] || { echo "memory: no $input; build first (make run)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "memory: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
input="$(cd "$(dirname "$input")" && pwd)/$(basename "$input")"
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
(cd "$work" && /usr/bin/time -v "$bin" "$input" >/dev/null 2>"$work/time.txt") || {
  cat "$work/time.txt" >&2; exit 1; }
kib="$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time.txt")"
wall="$(sed -n 's/^[[:space:]]*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time.txt")"
awk -v k="$kib" -v w="$wall" 'BEGIN { printf "velmora peak RSS: %d KiB (%.1f MiB), wall time %s\n", k, k / 1024, w }'

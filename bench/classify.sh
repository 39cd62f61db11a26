#!/usr/bin/env bash
# Throughput of velmora-classify on photo-sized JPEGs (640 x 480), decoding included, with one
# worker and with one per core, beside ONNX Runtime's warm all-core pass on the same network
# (decoding excluded, which favours it), the machine's memory bandwidth (bench_triad) and the
# peak resident memory of each run.
#   bench/classify.sh [BUILD_DIR] [IMAGES]     (default: build, 300)
# Figures only: nothing here passes or fails.
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
images="${2:-300}"
root="$(cd "$(dirname "$0")/.." && pwd)"
classify="$build/tools/velmora-classify"
for f in "$classify" "$build/bench/make_photos" "$build/bench/bench_triad" "$build/bench/bench_conv" "$build/sample_input.txt" \
         "$build/model/vexa_weights.bin"; do
  [ -e "$f" ] || { echo "classify: $f is missing; build first (make bench)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "classify: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }
load="$(cut -d' ' -f1 /proc/loadavg)"  # other work on the machine takes cores from the -j N row
cores="$(nproc)"  # the CPUs of this process's affinity mask, as velmora-classify counts them
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/photos"
"$build/bench/make_photos" "$work/photos" "$images"
ls "$work"/photos/*.jpg > "$work/all.txt"
one=$(( images < 40 ? images : 40 ))  # one worker: 40 images are enough for a steady figure
head -n "$one" "$work/all.txt" > "$work/one.txt"

# run NAME JOBS LIST: images/s and peak RSS of velmora-classify -j JOBS over LIST.
run() {
  local jobs="$2" list="$3" n
  n="$(wc -l < "$list")"
  /usr/bin/time -f '%e %M %U %S' -o "$work/time.txt" "$classify" -q -j "$jobs" - < "$list" > "$work/out.csv"
  if [ "$(grep -c ',ok,' "$work/out.csv")" != "$n" ]; then echo "classify: not every image was classified" >&2; exit 1; fi
  read -r wall kib user sys < "$work/time.txt"
  awk -v n="$n" -v w="$wall" -v k="$kib" -v u="$user" -v s="$sys" -v name="$1" 'BEGIN {
    printf "%s %.2f %.1f %.3f %d\n", name, n / w, k / 1024, (u + s) / n, n }'
}
read -r _ rate1 rss1 pass1 n1 < <(run one 1 "$work/one.txt")
read -r _ rateN rssN passN nN < <(run all "$cores" "$work/all.txt")
# Right after it, the most arithmetic every core does at once with nothing loaded (exact form) and
# the images per second that would be at one network pass per image.
read -r loop loopRate < <("$build/bench/bench_conv" --benchmark_filter='bmAllCores/fused:0' --benchmark_format=json 2>/dev/null |
  /usr/bin/python3 -c 'import json, sys
try:
    b = [b for b in json.load(sys.stdin)["benchmarks"] if "FLOP/s" in b]
except ValueError:  # no report: the row is left out, as without AVX-512
    b = []
print("%.0f %.2f" % (b[0]["FLOP/s"] / 1e9, b[0]["FLOP/s"] / b[0]["velmora FLOP"]) if b else "nan nan")')

# The control: as many separate one-worker processes as cores, each over its part of the list, at
# once. They share no memory, lock or page table, only the caches and the memory bus; if their CPU
# seconds per image grow as the one process's do, the growth is the hardware's, not the tool's.
split -n "l/$cores" -d "$work/all.txt" "$work/part."
start="$(date +%s.%N)"
for part in "$work"/part.*; do
  /usr/bin/time -f '%U %S' -o "$part.time" "$classify" -q -j 1 - < "$part" > "$part.csv" &
done
wait
finish="$(date +%s.%N)"
read -r rateP passP < <(cat "$work"/part.*.time | awk -v n="$nN" -v t="$(awk -v a="$start" -v b="$finish" 'BEGIN { print b - a }')" '
  { cpu += $1 + $2 } END { printf "%.2f %.3f\n", n / t, cpu / n }')

# ONNX Runtime, warm, every core, on the sample input (no decoding).
ort="nan"
if [ -d "$root/tools/ort/node_modules/onnxruntime-node" ] && command -v node > /dev/null; then
  /usr/bin/python3 "$root/tools/export_onnx.py" "$build/model/vexa_weights.bin" -o "$work/model.onnx" > /dev/null
  ms="$(node "$root/bench/peers/ort.js" "$work/model.onnx" "$build/sample_input.txt" "$cores" 20 |
        sed -n 's/^warm_ms_median \([0-9.]*\).*/\1/p')"
  ort="$(awk -v ms="$ms" 'BEGIN { printf "%.2f", 1000 / ms }')"
fi

triad1="$("$build/bench/bench_triad" 1 | sed -n 's/.*: \([0-9.]*\) GB\/s/\1/p')"
triadN="$("$build/bench/bench_triad" "$cores" | sed -n 's/.*: \([0-9.]*\) GB\/s/\1/p')"
weights_mib="$(awk -v b="$(stat -c %s "$build/model/vexa_weights.bin")" 'BEGIN { printf "%.1f", b / 1048576 }')"

awk -v c="$cores" -v r1="$rate1" -v rN="$rateN" -v ort="$ort" -v p1="$pass1" -v pN="$passN" \
    -v m1="$rss1" -v mN="$rssN" -v t1="$triad1" -v tN="$triadN" -v w="$weights_mib" -v n1="$n1" -v nN="$nN" -v load="$load" -v rP="$rateP" -v pP="$passP" -v loop="$loop" -v loopRate="$loopRate" 'BEGIN {
  # Each pass writes the node outputs (162,446,908 bytes) and reads them back at least once.
  traffic = 2 * 162446908 / 1e9
  printf "# velmora-classify throughput, %d cores (load average before: %s); photos 640 x 480 JPEG, decoding included\n", c, load
  printf "| figure | value |\n|---|---|\n"
  printf "| -j 1: images/s (%d images) | %.2f |\n", n1, r1
  printf "| -j %d: images/s (%d images) | %.2f |\n", c, nN, rN
  printf "| -j %d / (-j 1 x %d) | %.2f |\n", c, c, rN / (r1 * c)
  if (ort == "nan") printf "| ONNX Runtime warm pass, %d threads: images/s | (not installed) |\n", c
  else printf "| ONNX Runtime warm pass, %d threads: images/s | %.2f |\n| -j %d / ONNX Runtime | %.2f |\n", c, ort, c, rN / ort
  if (loop != "nan") {
    printf "| all-core exact multiply-add loop, nothing loaded (bench_conv bmAllCores), right after -j %d | %s GFLOP/s: %.1f network passes/s |\n", c, loop, loopRate
    printf "| -j %d images/s / the loop'"'"'s passes/s | %.2f |\n", c, rN / loopRate
    if (ort != "nan") printf "| 2 x ONNX Runtime'"'"'s images/s / the loop'"'"'s passes/s | %.2f |\n", 2 * ort / loopRate
  }
  printf "| CPU seconds per image (decoding, pass, start-up): -j 1 / -j %d | %.3f / %.3f |\n", c, p1, pN
  printf "| %d separate -j 1 processes at once: images/s, CPU seconds per image | %.2f, %.3f |\n", c, rP, pP
  printf "| memory bandwidth (triad): 1 thread / %d threads | %.1f / %.1f GB/s |\n", c, t1, tN
  printf "| node-output traffic at -j %d (2 x 162 MB a pass) | %.1f GB/s, %.0f %% of the triad figure |\n", c, rN * traffic, 100 * rN * traffic / tN
  printf "| peak RSS -j 1 | %.1f MiB (weights %.1f MiB) |\n", m1, w
  printf "| peak RSS -j %d | %.1f MiB, %.1f MiB per worker beside the weights |\n", c, mN, (mN - w) / c
}'

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build directory of their own (apart from the g++
# builds) and runs each for FUZZ_SECONDS seconds (default 60), side by side, starting from the
# committed seed corpus. Targets: the arguments, or every tests/fuzz/*_fuzz.cpp.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${FUZZ_BUILD:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
cxx="${FUZZ_CXX:-clang++}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$here"/*_fuzz.cpp; do targets+=("$(basename "$src" _fuzz.cpp)"); done
fi

mkdir -p "$out/artifacts"
probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }'
if ! command -v "$cxx" > /dev/null || ! echo "$probe" | "$cxx" -x c++ -fsanitize=fuzzer - -o "$out/probe" 2> /dev/null; then
  echo "fuzz: SKIPPED: $cxx cannot build libFuzzer targets (needs the Debian packages clang and libclang-rt-14-dev)"
  exit 0
fi

# Line tables are enough for the stack traces of a crash; full debug information of the Eigen
# templates made one target take minutes to build.
eigen="$(pkg-config --cflags eigen3 2> /dev/null || echo -I/usr/include/eigen3)"
flags=(-std=c++20 -O1 -gline-tables-only -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -ffp-contract=off -Wall -Wextra -Wno-overloaded-virtual -I"$root/include" $eigen)
# The targets and the kernels build side by side: each target calls the kernel picks compiled once
# in model/kernels.cpp, the way the network does, instead of compiling the kernels into itself.
# The kernels are compiled by g++, which builds their instruction-set templates (clang refuses
# the vector arguments of generic functions that are only ever inlined into a target function),
# without sanitizers: the sanitizer build of the kernel tests checks them, here they serve the
# operators the fuzzer drives.
echo "fuzz: building the kernels with g++"
g++ -std=c++20 -O2 -g1 -ffp-contract=off -I"$root/include" $eigen -c "$root/model/kernels.cpp" -o "$out/kernels.o" &
for t in "${targets[@]}"; do
  echo "fuzz: building $t with $cxx"
  "$cxx" "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -DVEXA_SEPARATE_KERNELS \
    -c "$here/${t}_fuzz.cpp" -o "$out/${t}_fuzz.o" &
done
for _ in "${targets[@]}" kernels; do
  wait -n || { echo "fuzz: building FAILED"; exit 1; }
done
for t in "${targets[@]}"; do
  "$cxx" "${flags[@]}" "$out/${t}_fuzz.o" "$out/kernels.o" -o "$out/${t}_fuzz" || { echo "fuzz: linking $t FAILED"; exit 1; }
done

for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t"
  rm -f "$out/artifacts/$t-"*
  echo "fuzz: running $t for $seconds s"
  # New inputs go to the work corpus in the build directory; the committed seeds stay as they are.
  # Per-target options: a dictionary of tokens and extra libFuzzer flags, when present.
  opts=()
  [ -f "$here/$t.dict" ] && opts+=(-dict="$here/$t.dict")
  [ -f "$here/$t.options" ] && read -r -a more < "$here/$t.options" && opts+=("${more[@]}")
  (status=0
   cd "$out" && "./${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" \
     "${opts[@]}" "$out/corpus/$t" "$here/corpus/$t" > "$out/$t.log" 2>&1 || status=$?
   echo "$status" > "$out/$t.status") &
done
wait

failed=0
for t in "${targets[@]}"; do
  status="$(cat "$out/$t.status")"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -n 1)"
  took="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$out/$t.log" | tail -n 1)"
  units="$(find "$out/corpus/$t" -type f | wc -l)"
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $t: ${runs:-?} executions in ${took:-?} s, no crash (work corpus $units inputs)"
  else
    failed=1
    echo "fuzz: $t: FAILED (status $status) after ${runs:-?} executions; the end of its log:"
    tail -n 40 "$out/$t.log"
    ls "$out/artifacts/$t-"* 2> /dev/null | sed 's/^/fuzz: crashing input: /'
  fi
done
exit $failed

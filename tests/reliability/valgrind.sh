#!/usr/bin/env bash
# Runs velmora under valgrind on a full input (the whole network) and on a short one (refused
# before computing). Fails on any memory error or on memory definitely or indirectly lost; the
# process-wide empty tensors are still reachable at exit, by design.
set -euo pipefail
velmora="$(realpath "$1")"
if [ ! -x "$velmora" ]; then
  echo "no executable at $1" >&2
  exit 1
fi
if ! command -v valgrind > /dev/null; then
  echo "valgrind is missing: tools/setup test installs it" >&2
  exit 1
fi
work="$(mktemp -d /tmp/vexa-valgrind-XXXXXX)"
trap 'rm -rf "$work"' EXIT
cd "$work"

# A full input: 256 x 256 pixels of three values, one pixel to a line.
awk 'BEGIN { for (i = 0; i < 65536; i++) printf "%d %d %d\n", (i * 37) % 256, (i * 11) % 256, (i * 5) % 256 }' > full.txt
head -n 100 full.txt > short.txt

# run NAME INPUT EXPECTED_STATUS
run() {
  local name="$1" input="$2" want="$3" status=0
  echo "== $name: velmora $input under valgrind"
  valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --log-file="$name.valgrind" "$velmora" "$input" > "$name.stdout" 2> "$name.stderr" || status=$?
  grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|still reachable|All heap blocks' "$name.valgrind" | sed 's/^==[0-9]*== *//'
  if [ "$status" -ne "$want" ]; then
    echo "FAIL: exit status $status, expected $want (valgrind reports errors with 99)"
    cat "$name.valgrind" "$name.stderr"
    exit 1
  fi
  if ! grep -q 'ERROR SUMMARY: 0 errors' "$name.valgrind"; then
    echo "FAIL: valgrind found errors"
    cat "$name.valgrind"
    exit 1
  fi
}

echo "marker" > dense.out
run full full.txt 0
if [ ! -s dense.out ] || [ "$(cat dense.out)" = marker ]; then
  echo "FAIL: the full run did not write dense.out"
  exit 1
fi
run short short.txt 2
echo "all runs clean"

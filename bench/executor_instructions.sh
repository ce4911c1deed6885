#!/bin/sh
# Instructions per state-write action: runs build/bench/executor_bench under callgrind with the
# count switched on only around its proposals (3 proposals of 1,000 state writes, each on a
# fresh runtime).
#   bench/executor_instructions.sh [build folder]
set -e
build=${1:-build}
out=$(mktemp -d)
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg.out" \
  "$build/bench/executor_bench" --instructions 3 2>"$out/log" >/dev/null
total=$(sed -n 's/^summary: *//p' "$out/cg.out")
echo "instructions per action: $((total / 3000)) ($total over 3 proposals of 1,000 state writes)"
echo "profile: $out/cg.out (callgrind_annotate $out/cg.out)"

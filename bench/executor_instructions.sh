#!/bin/sh
# Instructions per state-write action: runs build/bench/executor_bench under callgrind with the
# count switched on only around its proposals (3 proposals of 1,000 state writes, each on a
# fresh runtime). The program is run from a copy without debug sections, which this valgrind
# cannot read from clang's output; function names stay for callgrind_annotate.
#   bench/executor_instructions.sh [build folder]
set -e
build=${1:-build}
out=$(mktemp -d)
objcopy --strip-debug "$build/bench/executor_bench" "$out/executor_bench"
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg.out" \
  "$out/executor_bench" --instructions 3 2>"$out/log" >/dev/null
total=$(sed -n 's/^summary: *//p' "$out/cg.out")
echo "instructions per action: $((total / 3000)) ($total over 3 proposals of 1,000 state writes)"
echo "profile: $out/cg.out (callgrind_annotate $out/cg.out)"

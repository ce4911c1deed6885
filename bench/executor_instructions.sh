#!/bin/sh
# Instructions per action: runs build/bench/executor_bench under callgrind with the count
# switched on only around its proposals (3 proposals of 1,000 state writes, or with `tools` of
# 1,000 calls of a C++ tool that does nothing, or with `text` of 1,000 state writes read from
# text and written back as text, each on a fresh runtime).
#   bench/executor_instructions.sh [build folder] [tools|text]
set -e
build=${1:-build}
kind=${2:-writes}
out=$(mktemp -d)
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg.out" \
  "$build/bench/executor_bench" --instructions 3 "$kind" 2>"$out/log" >/dev/null
total=$(sed -n 's/^summary: *//p' "$out/cg.out")
echo "instructions per action ($kind): $((total / 3000)) ($total over 3 proposals of 1,000)"
echo "profile: $out/cg.out (callgrind_annotate $out/cg.out)"

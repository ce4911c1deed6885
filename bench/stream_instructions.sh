#!/bin/sh
# Instructions per streamed event: runs build/bench/stream_bench under callgrind with the count
# switched on only around its readings (3 readings of a body of 20,000 events, OpenAI-style or
# Anthropic-style, cut in network-sized chunks, parsed and folded).
#   bench/stream_instructions.sh [build folder] [openai|anthropic]
set -e
build=${1:-build}
kind=${2:-openai}
out=$(mktemp -d)
valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg.out" \
  "$build/bench/stream_bench" --instructions 3 "$kind" 2>"$out/log" >/dev/null
total=$(sed -n 's/^summary: *//p' "$out/cg.out")
per=$(awk -v t="$total" 'BEGIN { printf "%.1f", t / 60000 }')
echo "instructions per event ($kind): $per ($total over 3 readings of 20,000)"
echo "profile: $out/cg.out (callgrind_annotate $out/cg.out)"

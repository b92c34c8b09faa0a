#!/usr/bin/env bash
# The application's responsiveness on the 24 MP benchmark DNG (app_bench on
# an Xvfb server), beside the time the same build needs to decode the file
# (decode_tool, both demosaics, as a document decodes) and to develop it to
# a JPEG with orvanta-cli, measured in the same run.
# Usage: bench/app_responsiveness.sh [FILE.dng]   (after building build/)
set -euo pipefail
cd "$(dirname "$0")/.."
file="${1:-${ORVANTA_TESTDATA:-../shared/testdata}/bench/synth_24mp.dng}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
ms() { local s e; s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N); echo $(( (e - s) / 1000000 )); }
decode=$(ms build/bench/decode_tool "$file")
develop=$(ms build/src/cli/orvanta-cli develop "$file" -o "$work/out.jpg")
echo "decode_tool (both demosaics): $decode ms"
echo "orvanta-cli develop to JPEG: $develop ms"
out=$(xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" env QT_QPA_PLATFORM=xcb build/bench/app_bench "$file")
echo "$out"
first=$(echo "$out" | sed -n 's/^launch to first pixels: \([0-9]*\) ms/\1/p')
sharp=$(echo "$out" | sed -n 's/^launch to sharp fitted view: \([0-9]*\) ms/\1/p')
awk -v f="$first" -v s="$sharp" -v d="$decode" -v v="$develop" 'BEGIN {
  printf "ratios: first pixels / decode %.2f, sharp view / decode %.2f, sharp view / cli develop %.2f\n", f / d, s / d, s / v }'

#!/usr/bin/env bash
# What the lens step adds to a develop of the 24-megapixel benchmark DNG:
# `orvanta-cli develop` to JPEG and to 16-bit TIFF without and with a lens
# correction (a 24-105 mm zoom chosen by name at 24 mm, its strongest
# distortion; the file has no aperture, so distortion and chromatic
# aberration only), alternating, five runs each: medians of the wall time
# and peak memory, and the added time as a share of the plain develop; and
# the same with a 3° turn and a vertical keystone of 0.2 in the same warp.
# engine_bench's BM_LensEngine times the step alone, vignetting included.
#   bench/lens_correction_cost.sh [FILE.dng]
set -euo pipefail
cd "$(dirname "$0")/.."
file="${1:-${ORVANTA_TESTDATA:-../shared/testdata}/bench/synth_24mp.dng}"
tool=$(pwd)/build/src/cli/orvanta-cli
[ -x "$tool" ] || { echo "build first: cmake --build build"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$file" "$work/in.dng"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
lens=(--set "Orvanta_LensCorrectionLens=Canon EF 24-105mm f/4L IS USM" --set Orvanta_LensCorrectionFocalLength=24
  --set Orvanta_LensCorrectionDistortion=true --set Orvanta_LensCorrectionChromaticAberration=true)
turn=(--set Orvanta_StraightenAngle=3 --set Orvanta_PerspectiveVertical=0.2)
measure() { # name command...: appends "seconds peak_kB" to $work/name
  local name=$1; shift
  rm -f "$work"/out.*
  /usr/bin/time -f '%e %M' -o "$work/t" "$@" >"$work/log" 2>&1 || { echo "$name failed:"; tail -3 "$work/log"; exit 1; }
  cat "$work/t" >>"$work/$name"
}
for i in 1 2 3 4 5; do
  measure plain_jpeg "$tool" develop "$work/in.dng" -o "$work/out.jpg"
  measure lens_jpeg "$tool" develop "$work/in.dng" -o "$work/out.jpg" "${lens[@]}"
  measure plain_tiff "$tool" develop "$work/in.dng" --type tiff -o "$work/out.tif"
  measure lens_tiff "$tool" develop "$work/in.dng" --type tiff -o "$work/out.tif" "${lens[@]}"
  measure turned_jpeg "$tool" develop "$work/in.dng" -o "$work/out.jpg" "${lens[@]}" "${turn[@]}"
  measure turned_tiff "$tool" develop "$work/in.dng" --type tiff -o "$work/out.tif" "${lens[@]}" "${turn[@]}"
done
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
printf '%-12s %9s %10s\n' run seconds peak_MB
for name in plain_jpeg lens_jpeg turned_jpeg plain_tiff lens_tiff turned_tiff; do
  s=$(cut -d' ' -f1 "$work/$name" | median)
  m=$(cut -d' ' -f2 "$work/$name" | median)
  printf '%-12s %9s %10d\n' "$name" "$s" $((m / 1024))
  eval "t_$name=$s"
done
for type in jpeg tiff; do
  eval "p=\$t_plain_$type l=\$t_lens_$type r=\$t_turned_$type"
  awk -v p="$p" -v l="$l" -v r="$r" -v t="$type" 'BEGIN {printf "%s: the lens step adds %.2f s, %.2f x the plain develop; turned and keystoned too, %.2f s, %.2f x\n", t, l - p, (l - p) / p, r - p, (r - p) / p}'
done

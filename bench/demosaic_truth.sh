#!/bin/bash
# Demosaicing against the truth: scenes of known content mosaiced through the
# four Bayer patterns, developed by Orvanta's default chain and each of its
# paths and by LibRaw's own methods (dcraw_emu -q N), scored by
# demosaic_truth (CPSNR dB, zipper %, false colour %; see demosaic_truth.cpp).
# Usage: bench/demosaic_truth.sh [BUILD_DIR] [SCENES...]
# The photograph scene is a crop of $DEMOSAIC_PHOTO (default: the Photo CD
# source picture of the test data, when present). DEMOSAIC_NOISE=1 adds a
# high-ISO camera's shot and read noise to the mosaics.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
shift || true
scenes=${*:-star lines zoneplate text gradients photo}
tool=$build/bench/demosaic_truth
cli=$build/src/cli/orvanta-cli
testdata=${ORVANTA_TESTDATA:-$here/../../shared/testdata}
export DEMOSAIC_PHOTO=${DEMOSAIC_PHOTO:-$testdata/pcd/source/landscape_3072x2048.png}
# LibRaw's samples built with the LibRaw Orvanta links come first.
export PATH="$build/libraw-bin:$PATH"
command -v dcraw_emu >/dev/null || { echo "dcraw_emu is needed (build/libraw-bin or libraw-bin)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
mkdir -m 700 -p "$XDG_RUNTIME_DIR"

# name | how (the Default preset applies unless --set says otherwise)
nosharp="--set Orvanta_Filter_inputIntensity=0"
methods=(
  "default|orvanta"
  "default, no sharpening|orvanta $nosharp"
  "former default|orvanta --preset Former~Default~(bright,~crisp)"
  "AHD + 4 colour medians, no sharp.|orvanta $nosharp"
  "AHD + Kodak means, no sharp.|orvanta $nosharp --set Orvanta_KodakProcessing=true"
  "LMMSE + 4 colour medians, no sharp.|orvanta $nosharp --set Orvanta_ArtifactSuppression=1 --set Orvanta_ChromaArtifactSuppression=1"
  "blend luma 0.5 chroma 1, no sharp.|orvanta $nosharp --set Orvanta_ArtifactSuppression=0.5 --set Orvanta_ChromaArtifactSuppression=1"
  "blend luma 0 chroma 1, no sharp.|orvanta $nosharp --set Orvanta_ChromaArtifactSuppression=1"
  "LibRaw AHD (-q 3)|dcraw 3"
  "LibRaw DCB (-q 4)|dcraw 4"
  "LibRaw DHT (-q 11)|dcraw 11"
  "LibRaw AAHD (-q 12)|dcraw 12"
)
if [ -n "${DEMOSAIC_METHODS:-}" ]; then
  IFS=$'\n' read -r -d '' -a methods <<<"$DEMOSAIC_METHODS" || true
fi

develop() { # how dng out
  local how=$1 dng=$2 out=$3
  set -- $how
  if [ "$1" = dcraw ]; then
    dcraw_emu -4 -T -w -o 1 -q "$2" -Z "$out" "$dng" >/dev/null 2>&1
  else
    shift
    # A preset name cannot hold a space in this list: "~" stands for it.
    local args=() a
    for a in "$@"; do args+=("${a//\~/ }"); done
    "$cli" develop "$dng" --type exr32-rgb --overwrite -o "$out" "${args[@]}" >/dev/null 2>&1
  fi
}

printf '%-38s %-10s %8s %8s %8s\n' method scene "CPSNR" "zipper" "colour"
for m in "${methods[@]}"; do
  name=${m%%|*}; how=${m#*|}
  for s in $scenes; do
    sum_p=0; sum_z=0; sum_c=0; n=0
    for pattern in RGGB BGGR GRBG GBRG; do
      dng=$work/$s-$pattern-${DEMOSAIC_NOISE:-0}.dng truth=$work/$s-$pattern.f32
      [ -f "$dng" ] || "$tool" make "$s" "$pattern" "$dng" "$truth" 2>/dev/null || continue
      case "$how" in dcraw*) out=$work/out.tiff ;; *) out=$work/out.exr ;; esac
      rm -f "$out"
      develop "$how" "$dng" "$out"
      read -r p z c < <("$tool" score "$truth" "$out")
      sum_p=$(echo "$sum_p + $p" | bc -l); sum_z=$(echo "$sum_z + $z" | bc -l); sum_c=$(echo "$sum_c + $c" | bc -l); n=$((n + 1))
      [ -n "${DEMOSAIC_PATTERNS:-}" ] && printf '%-38s %-10s %8.2f %8.3f %8.3f  %s\n' "$name" "$s" "$p" "$z" "$c" "$pattern"
    done
    [ "$n" -gt 0 ] && printf '%-38s %-10s %8.2f %8.3f %8.3f\n' "$name" "$s" \
      "$(echo "$sum_p / $n" | bc -l)" "$(echo "$sum_z / $n" | bc -l)" "$(echo "$sum_c / $n" | bc -l)"
  done
done

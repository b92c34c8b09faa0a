#!/usr/bin/env bash
# Highlight reconstruction against the truth and beside the peers: the
# demosaic bench's colour ramps and photograph mosaiced with a camera's
# unequal channel responses and over-exposed so that their brightest parts
# clip in one, two or all channels (DEMOSAIC_EXPOSURE; bench/demosaic_truth.cpp),
# developed
#  - by orvanta-cli with whites clipped, blended (maintained, the default)
#    and rebuilt ("Orvanta_HighlightReconstruction"), to linear OpenEXR;
#  - by darktable-cli as it develops a new picture (its highlight
#    reconstruction's default, inpaint opposed), no workflow modules,
#    linear Rec. 709 OpenEXR;
#  - by rawtherapee-cli with its colour propagation, 1.5 EV down so that what
#    it rebuilds stays below white in its sRGB TIFF (made linear here),
# and scored by `demosaic_truth highlights`: each picture fitted to the truth
# (3 × 3) where nothing came near the clip, then mean CIEDE2000 against the
# truth where the raw clipped in one, in two and in all channels; the last
# column is the fit's own error elsewhere (large: the developer's picture is
# not a linear function of the scene, and its figures mean little).
#   bench/highlights_vs_peers.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
tool=$build/bench/demosaic_truth cli=$build/src/cli/orvanta-cli
[ -x "$tool" ] && [ -x "$cli" ] || { echo "build first: cmake --build build"; exit 1; }
if ! command -v rawtherapee-cli >/dev/null || ! command -v darktable-cli >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q rawtherapee darktable >/dev/null
fi
testdata=${ORVANTA_TESTDATA:-$here/../../shared/testdata}
export DEMOSAIC_PHOTO=${DEMOSAIC_PHOTO:-$testdata/pcd/source/landscape_3072x2048.png}
exposure=${HIGHLIGHTS_EXPOSURE:-2.2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
printf '[Version]\nAppVersion=5.9\nVersion=346\n\n[Exposure]\nCompensation=-1.5\n\n[HLRecovery]\nEnabled=true\nMethod=Color\n\n[Sharpening]\nEnabled=false\n' \
  >"$work/rt.pp3"

printf '%-28s %-10s %8s %8s %8s %8s\n' method scene "1 clip" "2 clip" "3 clip" "fit"
for s in gradients photo; do
  DEMOSAIC_EXPOSURE=$exposure "$tool" make "$s" RGGB "$work/$s.dng" "$work/$s.f32" 2>/dev/null || continue
  for m in "orvanta, clip" "orvanta, blend (default)" "orvanta, reconstruct" "darktable, inpaint opposed" \
    "rawtherapee, colour propagation"; do
    out=$work/out.exr encoded=""
    rm -f "$work/out.exr" "$work/out.tif"
    case "$m" in
    "orvanta, clip") "$cli" develop "$work/$s.dng" --type exr32-rgb -o "$out" --set Orvanta_Filter_inputIntensity=0 \
      --set Orvanta_MaintainWhites=false >/dev/null 2>&1 ;;
    "orvanta, blend (default)") "$cli" develop "$work/$s.dng" --type exr32-rgb -o "$out" \
      --set Orvanta_Filter_inputIntensity=0 >/dev/null 2>&1 ;;
    "orvanta, reconstruct") "$cli" develop "$work/$s.dng" --type exr32-rgb -o "$out" \
      --set Orvanta_Filter_inputIntensity=0 --set Orvanta_HighlightReconstruction=true >/dev/null 2>&1 ;;
    darktable*) darktable-cli "$work/$s.dng" "$out" --icc-type LIN_REC709 --core --configdir "$work/dt" \
      --conf plugins/darkroom/workflow=none >/dev/null 2>&1 || true ;;
    *)
      out=$work/out.tif encoded=1
      rawtherapee-cli -o "$out" -t -b16 -p "$work/rt.pp3" -Y -c "$work/$s.dng" >/dev/null 2>&1 || true ;;
    esac
    read -r one two three fit < <(DEMOSAIC_ENCODED=$encoded "$tool" highlights "$work/$s.f32" "$out" "$exposure" || true) || true
    printf '%-28s %-10s %8s %8s %8s %8s\n' "$m" "$s" "$one" "$two" "$three" "$fit"
  done
done

#!/usr/bin/env bash
# Noise reduction against the truth and beside RawTherapee's: the demosaic
# bench's scenes (a photograph and the zone plate, RGGB) mosaiced with shot
# and read noise at three levels (DEMOSAIC_NOISE 1, 2, 4: 4 a very high ISO;
# bench/demosaic_truth.cpp), developed
#  - by orvanta-cli without noise reduction and with it (strengths 1: the
#    file's own measured noise),
#  - by rawtherapee-cli with its noise reduction on (the bundled "ISO High"
#    profile's settings, the rest neutral),
# each developer also without its noise reduction (what it gains is the
# comparison: the developers' demosaics and colour differ), sharpening off
# everywhere, RawTherapee's sRGB-encoded TIFF made linear, and scored against the clean scene by
# `demosaic_truth score` (CPSNR dB after the best 3 × 3 colour fit; on the
# zone plate it says how much of the rings survive beside the noise). Each
# development is timed (wall clock, one run).
# darktable-cli is left out: its denoise (profiled) module is off by default
# and its settings can only be given as the module's binary parameter block.
#   bench/noise_vs_peers.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
tool=$build/bench/demosaic_truth cli=$build/src/cli/orvanta-cli
[ -x "$tool" ] && [ -x "$cli" ] || { echo "build first: cmake --build build"; exit 1; }
if ! command -v rawtherapee-cli >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q rawtherapee >/dev/null
fi
testdata=${ORVANTA_TESTDATA:-$here/../../shared/testdata}
export DEMOSAIC_PHOTO=${DEMOSAIC_PHOTO:-$testdata/pcd/source/landscape_3072x2048.png}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
mkdir -m 700 -p "$XDG_RUNTIME_DIR"

profiles=/usr/share/rawtherapee/profiles
# A partial profile: what it does not name stays at RawTherapee's neutral.
high="$profiles/Auto-Matched Curve - ISO High.pp3"
[ -f "$high" ] || { echo "RawTherapee's bundled profiles are missing"; exit 1; }
{
  printf '[Version]\nAppVersion=5.9\nVersion=346\n\n[Sharpening]\nEnabled=false\n\n'
  awk '/^\[Directional Pyramid Denoising\]/ {on = 1} /^\[/ && !/Directional Pyramid Denoising/ {on = 0} on' "$high"
} >"$work/noise.pp3"
printf '[Version]\nAppVersion=5.9\nVersion=346\n\n[Sharpening]\nEnabled=false\n\n[Directional Pyramid Denoising]\nEnabled=false\n' \
  >"$work/plain.pp3"

seconds() { local t0; t0=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; echo "$(date +%s.%N) - $t0" | bc -l; }
printf '%-34s %-10s %5s %8s %8s\n' method scene noise CPSNR seconds
for level in 1 2 4; do
  for s in photo zoneplate; do
    dng=$work/$s-$level.dng truth=$work/$s.f32
    DEMOSAIC_NOISE=$level "$tool" make "$s" RGGB "$dng" "$truth" 2>/dev/null || continue
    for m in "orvanta, no noise reduction" "orvanta, noise reduction 1" "rawtherapee, no noise reduction" \
      "rawtherapee, noise reduction"; do
      out=$work/out.exr encoded=""
      case "$m" in
      "orvanta, no noise reduction")
        t=$(seconds "$cli" develop "$dng" --type exr32-rgb --overwrite -o "$out" --set Orvanta_Filter_inputIntensity=0) ;;
      "orvanta, noise reduction 1")
        t=$(seconds "$cli" develop "$dng" --type exr32-rgb --overwrite -o "$out" --set Orvanta_Filter_inputIntensity=0 \
          --set Orvanta_NoiseReductionLuminance=1 --set Orvanta_NoiseReductionChroma=1) ;;
      *)
        out=$work/out.tif encoded=1 pp3=$work/noise.pp3
        [ "$m" = "rawtherapee, no noise reduction" ] && pp3=$work/plain.pp3
        rm -f "$out"
        t=$(seconds rawtherapee-cli -o "$out" -t -b16 -p "$pp3" -Y -c "$dng") ;;
      esac
      read -r p _ _ < <(DEMOSAIC_ENCODED=$encoded "$tool" score "$truth" "$out")
      printf '%-34s %-10s %5s %8.2f %8.2f\n' "$m" "$s" "$level" "$p" "$t"
    done
  done
done

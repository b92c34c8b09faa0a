#!/usr/bin/env bash
# Colour accuracy on the 24-patch chart of the 24-megapixel benchmark DNG:
# developed by `orvanta-cli develop` (OpenEXR: linear, no tone curve), LibRaw's
# dcraw_emu (-4 -o 1 -w: linear sRGB), darktable-cli (no workflow defaults:
# no tone mapper, no base curve, no added exposure) and rawtherapee-cli (its
# neutral profile), all in the same run; each patch's colour against the
# chart's truth after matching the fourth grey's luminance (bench/chart_delta_e).
# Prints mean and maximum CIEDE2000 per tool.
#   bench/colour_accuracy.sh [FILE.dng]   (ORVANTA_BENCH_NO_PEERS=1 skips darktable and RawTherapee)
set -euo pipefail
cd "$(dirname "$0")/.."
file="${1:-${ORVANTA_TESTDATA:-../shared/testdata}/bench/synth_24mp.dng}"
tool=$(pwd)/build/src/cli/orvanta-cli
measure=$(pwd)/build/bench/chart_delta_e
[ -x "$tool" ] && [ -x "$measure" ] || { echo "build first: cmake --build build"; exit 1; }
# LibRaw's samples built with the LibRaw Orvanta links (build/libraw-bin) come first.
export PATH="$(pwd)/build/libraw-bin:$PATH"
peers=1
[ "${ORVANTA_BENCH_NO_PEERS:-0}" = 1 ] && peers=0
need=()
command -v dcraw_emu >/dev/null || need+=(libraw-bin)
if [ $peers = 1 ]; then
  command -v darktable-cli >/dev/null || need+=(darktable)
  command -v rawtherapee-cli >/dev/null || need+=(rawtherapee)
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${need[@]}" >/dev/null || true
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$file" "$work/in.dng"
report() { # name file [chart_delta_e options]
  local name=$1 out=$2; shift 2
  if [ -s "$out" ]; then
    printf '%-12s %s\n' "$name" "$("$measure" "$out" "$@")"
  else
    printf '%-12s failed: %s\n' "$name" "$(tail -1 "$work/log" 2>/dev/null)"
  fi
}
"$tool" develop "$work/in.dng" --type exr -o "$work/orvanta.exr" >"$work/log" 2>&1 || true
report orvanta "$work/orvanta.exr"
if command -v dcraw_emu >/dev/null; then
  (cd "$work" && dcraw_emu -4 -T -o 1 -w in.dng >"$work/log" 2>&1 && mv in.dng.tiff dcraw_emu.tif) || true
  report dcraw_emu "$work/dcraw_emu.tif" --assume linear-srgb
fi
if [ $peers = 1 ] && command -v darktable-cli >/dev/null; then
  darktable-cli "$work/in.dng" "$work/darktable.tif" --core --configdir "$work/dt" --conf opencl=FALSE \
    --conf plugins/darkroom/workflow=none --conf plugins/imageio/format/tiff/bpp=16 >"$work/log" 2>&1 || true
  report darktable "$work/darktable.tif"
fi
if [ $peers = 1 ] && command -v rawtherapee-cli >/dev/null; then
  rawtherapee-cli -o "$work/rawtherapee.tif" -t -b16 -Y -c "$work/in.dng" >"$work/log" 2>&1 || true
  report rawtherapee "$work/rawtherapee.tif"
fi

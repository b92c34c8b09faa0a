#!/usr/bin/env bash
# The lens correction beside RawTherapee's (Debian's rawtherapee-cli, through
# the same lens database, installed here when missing): a grid taken through
# the database's own model of a 24-105 mm zoom at 24 mm (bench/lens_grid.cpp)
# developed by `orvanta-cli develop` without and with the correction and by
# rawtherapee-cli with its lens profile on (distortion, chromatic aberration,
# vignetting; no auto-fill), each to 16-bit TIFF. Prints how far the grid's
# lines bow in each, and how far the peer's line positions lie from ours:
# as they are (the peer's picture lies about the middle of ours) and after
# the one uniform scale that fits them best (a peer may enlarge slightly).
# darktable-cli is left out: its lens module is off by default and its
# settings can only be given as the module's binary parameter block.
#   bench/lens_vs_peers.sh
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(pwd)/build/src/cli/orvanta-cli grid=$(pwd)/build/bench/lens_grid
[ -x "$tool" ] && [ -x "$grid" ] || { echo "build first: cmake --build build"; exit 1; }
if ! command -v rawtherapee-cli >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q rawtherapee >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
"$grid" make "$work/grid.dng"
off=(--set Orvanta_LensCorrectionDistortion=false --set Orvanta_LensCorrectionChromaticAberration=false
  --set Orvanta_LensCorrectionVignetting=false)
"$tool" develop "$work/grid.dng" --type tiff -o "$work/plain.tif" "${off[@]}" >/dev/null 2>&1
"$tool" develop "$work/grid.dng" --type tiff -o "$work/ours.tif" >/dev/null 2>&1
cat >"$work/lens.pp3" <<'PP3'
[Version]
AppVersion=5.9
Version=346

[LensProfile]
LcMode=lfauto
LCPFile=
UseDistortion=true
UseVignette=true
UseCA=true

[Common Properties for Transformations]
Method=log
AutoFill=false
PP3
rawtherapee-cli -o "$work/rt.tif" -t -b16 -d -p "$work/lens.pp3" -Y -c "$work/grid.dng" >/dev/null 2>&1
for name in plain ours rt; do
  "$grid" measure "$work/$name.tif" >"$work/$name.txt" 2>/dev/null
  printf '%-6s %s\n' "$name" "$(tail -n1 "$work/$name.txt")"
done
# The peer's picture about the middle of ours: its offset from the sizes.
read -r w h < <(awk '/^worst bow/ {gsub(/[()]/, ""); print $6, $8}' "$work/ours.txt")
read -r pw ph < <(awk '/^worst bow/ {gsub(/[()]/, ""); print $6, $8}' "$work/rt.txt")
awk -v offx=$(((w - pw) / 2)) -v offy=$(((h - ph) / 2)) -v cx="$(echo "$w" | awk '{print ($1 - 1) / 2}')" \
  -v cy="$(echo "$h" | awk '{print ($1 - 1) / 2}')" '
NR == FNR { if ($1 == "h" || $1 == "v") a[$1 " " $2 " " $3] = $5; next }
($1 == "h" || $1 == "v") && ($1 " " $2 " " $3) in a {
  c = $1 == "v" ? cx : cy; off = $1 == "v" ? offx : offy
  o = a[$1 " " $2 " " $3] - c; p = $5 + off - c
  n++; O[n] = o; P[n] = p; sop += o * p; soo += o * o
  d = p - o; if (d < 0) d = -d; sd += d; if (d > md) md = d
}
END {
  s = sop / soo
  for (i = 1; i <= n; i++) { r = P[i] - s * O[i]; if (r < 0) r = -r; sr += r; if (r > mr) mr = r }
  printf "rt against ours, %d line samples: as they are mean %.3f px, max %.3f px; after a uniform scale of %.5f mean %.3f px, max %.3f px\n", n, sd / n, md, s, sr / n, mr
}' "$work/ours.txt" "$work/rt.txt"

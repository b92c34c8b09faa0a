#!/usr/bin/env bash
# Hashes what `orvanta-cli develop` makes of the test data's raws, the
# benchmark DNG and the sample scene, in all four types, so that a change
# meant to be only faster can show that no output changed:
#   bench/output_hashes.sh [ORVANTA_CLI] > before.txt; (change, build); bench/output_hashes.sh > after.txt; diff
# The highlight rule off (Orvanta_MaintainWhites=false) takes the other
# demosaic worker, so each input is developed that way too, as "tiff-hl0".
# Each line: input, type, SHA-256 of the file with the clock's traces zeroed
# (the creation time in each embedded ICC profile's header, which LittleCMS
# stamps, and the DNG's date texts): everything else must match byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(realpath "${1:-build/src/cli/orvanta-cli}")
data="${ORVANTA_TESTDATA:-../shared/testdata}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
"$tool" make-sample "$work/sample.dng" >/dev/null
inputs=("$work/sample.dng")
for f in raw/Canon_EOS_D30.CRW raw/Canon_PowerShot_G2.CRW raw/RAW_KODAK_DC50.KDC \
         raw/RAW_KODAK_C330_FORMAT_NONE_YRGB.raw bench/synth_24mp.dng; do
  [ -f "$data/$f" ] && inputs+=("$data/$f")
done
for input in "${inputs[@]}"; do
  for type in jpeg tiff dng exr tiff-hl0; do
    rm -rf "$work/out"
    mkdir "$work/out"
    if [ "$type" = tiff-hl0 ]; then
      "$tool" develop "$input" --type tiff --set Orvanta_MaintainWhites=false --out-dir "$work/out" >/dev/null 2>&1
    else
      "$tool" develop "$input" --type "$type" --out-dir "$work/out" >/dev/null 2>&1
    fi
    out=$(ls "$work/out"/*)
    hash=$(python3 -c '
import hashlib, re, sys
data = bytearray(open(sys.argv[1], "rb").read())
for m in re.finditer(b"acsp", bytes(data)):
    if m.start() >= 36: data[m.start() - 12:m.start()] = bytes(12)
for m in re.finditer(rb"\d{4}:\d\d:\d\d \d\d:\d\d:\d\d|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", bytes(data)):
    data[m.start():m.end()] = bytes(m.end() - m.start())
print(hashlib.sha256(data).hexdigest())' "$out")
    printf '%-40s %-5s %s\n' "$(basename "$input")" "$type" "$hash"
  done
done

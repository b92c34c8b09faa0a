#!/usr/bin/env bash
# Seeds for thumbnail_fuzz: each test-data raw, pack and picture with the
# leading byte that gives it its extension (the order of ThumbnailFuzz.cpp).
#   fuzz/thumbnail_seeds.sh DIR
set -euo pipefail
out="${1:?usage: fuzz/thumbnail_seeds.sh DIR}"
data="${ORVANTA_TESTDATA:-$(dirname "$0")/../../shared/testdata}"
mkdir -p "$out"
index() { # extension -> leading byte
  case "${1,,}" in
    dng) echo 0 ;; kdc) echo 1 ;; crw) echo 2 ;; nef) echo 3 ;; raf) echo 4 ;; mrw) echo 5 ;;
    jpg | jpeg) echo 6 ;; png) echo 7 ;; tif | tiff) echo 8 ;; pcd) echo 9 ;; *) echo 0 ;;
  esac
}
n=0
for f in "$data"/raw/* "$data"/raw/damaged/* "$data"/pcd/*.pcd; do
  [ -f "$f" ] || continue
  [ "$(stat -c %s "$f")" -le 4000000 ] || continue # small enough to mutate quickly
  { printf "\\x$(printf %02x "$(index "${f##*.}")")"; cat "$f"; } >"$out/seed$n"
  n=$((n + 1))
done
echo "$n seeds in $out"

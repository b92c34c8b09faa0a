#!/usr/bin/env bash
# Replays every fuzz target's seeds through its NAME_replay program (the
# sanitizer build): the plist seeds kept here, the test data's camera
# profiles and raws, and the Photo CD and thumbnail seeds made from the test
# data as the fuzzing instructions make them.
#   replay_seeds.sh BUILD_FUZZ_DIR FUZZ_SOURCE_DIR
set -euo pipefail
bin=$1 src=$2
data="${ORVANTA_TESTDATA:-$src/../../shared/testdata}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin/plist_replay" "$src/seeds/plist"
if [ ! -d "$data/raw" ]; then
  echo "replay_seeds: no test data at $data: only the plist seeds replayed"
  exit 0
fi
"$bin/dcp_replay" "$data/dcp"
"$bin/exif_replay" "$data/raw"
"$bin/rawsteps_replay" "$data/raw" "$data/dcp" "$src/seeds"
mkdir -p "$work/pcd"
"$bin/pcd_seeds" "$work/pcd" "$data/pcd/PHOTO_CD" >/dev/null
"$bin/pcd_replay" "$work/pcd"
ORVANTA_TESTDATA="$data" bash "$src/thumbnail_seeds.sh" "$work/thumbnail" >/dev/null
"$bin/thumbnail_replay" "$work/thumbnail"

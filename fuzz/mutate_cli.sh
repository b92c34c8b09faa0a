#!/usr/bin/env bash
# Mutated files through the command line of a sanitizer build: truncations
# and byte flips of the test data's raws, camera profiles and Photo CD packs,
# and of JPEG, TIFF and PNG files the tool writes itself, through `info`,
# `thumbnail` and `develop`. Counts sanitizer reports, hangs and successes
# without a valid output (all must be zero), and the runs of each kind.
#   fuzz/mutate_cli.sh [SECONDS] [CLI]
#   (default 600 s; CLI default build-asan/src/cli/orvanta-cli, made by
#   scripts/test --sanitize)
set -uo pipefail
cd "$(dirname "$0")/.."
budget="${1:-600}"
cli="$(realpath "${2:-build-asan/src/cli/orvanta-cli}")"
data="$(realpath "${ORVANTA_TESTDATA:-../shared/testdata}")"
[ -x "$cli" ] || { echo "no sanitizer build at $cli: scripts/test --sanitize"; exit 2; }
[ -d "$data" ] || { echo "no test data at $data"; exit 2; }
findings="${ORVANTA_FINDINGS:-/tmp/orvanta-findings}" # inputs that gave a report are kept here
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=86"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87"

# The originals: our own pictures first.
mkdir -p "$work/orig"
"$cli" make-sample "$work/orig/sample.dng" >/dev/null
"$cli" develop "$work/orig/sample.dng" -o "$work/orig/sample.jpg" >/dev/null 2>&1
"$cli" develop "$work/orig/sample.dng" --type tiff -o "$work/orig/sample.tif" >/dev/null 2>&1
"$cli" thumbnail "$work/orig/sample.dng" -o "$work/orig/sample.png" >/dev/null 2>&1
originals=("$work"/orig/sample.{dng,jpg,tif,png})
for f in "$data"/raw/* "$data"/dcp/* "$data"/pcd/*.pcd "$data"/pcd/PHOTO_CD/IMAGES/*; do
  [ -f "$f" ] && originals+=("$f")
done

# A mutated copy of $1 at $2: a truncation or a few flipped bytes.
mutate() {
  local src=$1 dst=$2 size
  size=$(stat -c %s "$src")
  if (( RANDOM % 3 == 0 )); then
    head -c $(( (RANDOM * 32768 + RANDOM) % (size + 1) )) "$src" >"$dst"
  else
    cp "$src" "$dst"
    chmod u+w "$dst"
    local flips=$(( 1 + RANDOM % 8 )) i
    for ((i = 0; i < flips; ++i)); do
      printf "\\x$(printf %02x $((RANDOM % 256)))" |
        dd of="$dst" bs=1 seek=$(( (RANDOM * 32768 + RANDOM) % (size > 0 ? size : 1) )) conv=notrunc status=none
    done
  fi
}

runs=0 reports=0 hangs=0 invalid=0 failures=0 successes=0
declare -A kinds
start=$SECONDS
# One command under a time limit: 124 is a hang, 86/87 or a sanitizer
# message a report; a success must leave a valid output.
check() { # name output command...
  local name=$1 out=$2; shift 2
  rm -f "$out"
  timeout 120 "$@" >"$work/log" 2>&1
  local rc=$?
  runs=$((runs + 1)); kinds[$name]=$(( ${kinds[$name]:-0} + 1 ))
  if grep -q "Sanitizer\|runtime error:" "$work/log" || [ $rc -eq 86 ] || [ $rc -eq 87 ] || [ $rc -gt 128 ]; then
    reports=$((reports + 1)); echo "REPORT ($name, exit $rc): $*"; head -20 "$work/log"
    mkdir -p "$findings" && cp "$in" "$findings/" 2>/dev/null
  elif [ $rc -eq 124 ]; then
    hangs=$((hangs + 1)); echo "HANG ($name): $*"
  elif [ $rc -eq 0 ]; then
    successes=$((successes + 1))
    if [ -n "$out" ] && ! { [ -s "$out" ] && "$cli" thumbnail "$out" -o "$work/check.png" >/dev/null 2>&1; }; then
      invalid=$((invalid + 1)); echo "INVALID OUTPUT ($name): $*"
    fi
  else
    failures=$((failures + 1))
  fi
}

n=0
while (( SECONDS - start < budget )); do
  src=${originals[$((RANDOM % ${#originals[@]}))]}
  ext=${src##*.}
  in="$work/m$n.$ext"
  mutate "$src" "$in"
  case "${ext,,}" in
    dcp)
      check profile "$work/p.jpg" "$cli" develop "$work/orig/sample.dng" --camera-profile "$in" -o "$work/p.jpg" ;;
    jpg | png | tif)
      check thumbnail "$work/t.png" "$cli" thumbnail "$in" -o "$work/t.png" ;;
    *)
      check info "" "$cli" info "$in"
      check thumbnail "$work/t.png" "$cli" thumbnail "$in" -o "$work/t.png" --size $((64 << (RANDOM % 4)))
      if [ "${ext,,}" != pcd ]; then check develop "$work/d.jpg" "$cli" develop "$in" -o "$work/d.jpg"; fi ;;
  esac
  rm -f "$in"
  n=$((n + 1))
done
echo "mutated files $n, runs $runs (info ${kinds[info]:-0}, thumbnail ${kinds[thumbnail]:-0}," \
  "develop ${kinds[develop]:-0}, profile ${kinds[profile]:-0}): clean failures $failures, successes $successes"
echo "sanitizer reports $reports, hangs $hangs, successes without a valid output $invalid"
(( reports == 0 && hangs == 0 && invalid == 0 ))

#!/usr/bin/env bash
# Launch to first picture, read from the framebuffer: the application is
# started on a file under Xvfb and the screen is grabbed every ~0.1 s until
# the image area holds a picture (its pixels vary; above the "Opening" line), then until it stops
# changing for four seconds (the sharp rendering has replaced any stand-in).
# Prints seconds from launch for both; a grab takes about 0.1 s.
#   bench/first_picture.sh [ORVANTA] [FILE]   (defaults: build/src/app/orvanta, the 24 MP DNG)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
app=${1:-$here/../build/src/app/orvanta}
file=${2:-${ORVANTA_TESTDATA:-$here/../../shared/testdata}/bench/synth_24mp.dng}
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
n=$((200 + RANDOM % 100))
Xvfb ":$n" -screen 0 1366x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=":$n" XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
for _ in $(seq 100); do [ -S "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
spread() { # standard deviation of a patch of the image area, and its checksum
  import -window root -crop 300x200+100+100 +repage "$work/g.png" 2>/dev/null || { echo "0 x"; return; }
  echo "$(convert "$work/g.png" -format '%[fx:standard_deviation]' info:) $(md5sum <"$work/g.png" | cut -c1-8)"
}
start=$(date +%s.%N)
"$app" --no-splash --new-instance "$file" >/dev/null 2>&1 &
pid=$!
first="" last_sum="" changed="" settled=""
while [ -z "$settled" ]; do
  now=$(date +%s.%N)
  elapsed=$(echo "$now - $start" | bc)
  (($(echo "$elapsed > 60" | bc))) && break
  read -r sd sum < <(spread)
  if [ -z "$first" ] && (($(echo "$sd > 0.02" | bc))); then first=$elapsed changed=$elapsed; fi
  if [ -n "$first" ]; then
    [ "$sum" != "$last_sum" ] && changed=$elapsed
    last_sum=$sum
    # Unchanged for four seconds: the sharp picture is there.
    (($(echo "$elapsed - $changed > 4" | bc))) && settled=$changed
  fi
done
printf 'first picture %.2f s, last change %.2f s\n' "${first:-0}" "${settled:-0}"

#!/usr/bin/env bash
# Screenshots on a real X server (Xvfb). The image view, driven as a user
# would with the keyboard and mouse: our sample raw at fit, 100 % and 400 %,
# turned, with a crop being edited, and the histogram. Then the application's
# end-to-end run (app-*.png): opened, adjusted, cropped and turned, the new
# preset sheet, reopened; the browser on a folder of raws and Photo CD packs,
# its batch progress sheet, the inspector, the preset and profile browsers.
#   scripts/screenshots.sh [OUTDIR]      (default docs/screenshots)
# Needs a release build in build/ (scripts/test makes one).
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/screenshots}"
mkdir -p "$out"
bin=build/src/display/orvanta-view
cli=build/src/cli/orvanta-cli
e2e=build/tests/app_e2e_tests
[ -x "$bin" ] && [ -x "$cli" ] && [ -x "$e2e" ] || { echo "screenshots: build first (scripts/test)" >&2; exit 1; }

work=$(mktemp -d)
trap 'kill $viewer $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
"$cli" make-sample "$work/sample.dng" >/dev/null

n=$((90 + RANDOM % 100))
Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=":$n"
for _ in $(seq 100); do [ -S "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
sleep 0.5

XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" "$bin" "$work/sample.dng" >/dev/null 2>&1 &
viewer=$!
win=""
for _ in $(seq 100); do
  win=$(xdotool search --name sample.dng 2>/dev/null | head -1) && [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || { echo "screenshots: the viewer did not open" >&2; exit 1; }
xdotool windowmove "$win" 0 0 windowsize "$win" 1600 1000 2>/dev/null || true

key() { xdotool key --window "$win" "$@" 2>/dev/null; sleep "${pause:-3}"; }
shot() { import -window root -crop 1600x1000+0+0 "$out/$1.png"; }

sleep 8 # the first rendering
xdotool mousemove 700 500
shot view-fit
key 1 && shot view-100
key plus plus && shot view-400
key 0 r && shot view-turned
key r r r c
# Drag the crop's top-left corner inwards and shoot while the button is down.
xdotool mousemove 330 290 mousedown 1 mousemove 350 310 mousemove 420 360 2>/dev/null
sleep 1
shot view-crop-editing
xdotool mouseup 1
# The histogram beside the image.
import -window root -crop 304x104+1289+7 "$out/histogram.png"

# The application, from its end-to-end test.
shots="$work/app"
mkdir -p "$shots"
ORVANTA_SCREENSHOTS="$shots" QT_QPA_PLATFORM=xcb "$e2e" >/dev/null 2>&1
for f in app-opened app-developed app-new-preset app-reopened browser browser-batch-progress inspector \
  preset-browser profile-browser; do
  convert "$shots/$f.png" -crop 1400x900+0+0 +repage "$out/$f.png"
done
echo "screenshots in $out"

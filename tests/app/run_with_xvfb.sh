#!/usr/bin/env bash
# Runs a test program on an X server of its own (Xvfb on a free display).
# Exit 77, which the test runner counts as skipped, when there is none.
set -euo pipefail
if ! command -v xvfb-run >/dev/null; then
  echo "xvfb-run is not installed: skipped"
  exit 77
fi
# A runtime folder of its own: the application's single-instance socket lives
# there, and must not reach an Orvanta the user is running.
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" env QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$runtime" "$@"

#!/usr/bin/env bash
# Runs a test program as a native Wayland client, on a headless Weston of
# its own (the test's private runtime folder holds its socket). Exit 77,
# which the test runner counts as skipped, when Weston or Qt's Wayland
# plugin is not installed.
set -euo pipefail
if ! command -v weston >/dev/null; then
  echo "weston is not installed: skipped"
  exit 77
fi
runtime=$(mktemp -d)
chmod 700 "$runtime"
weston_pid=""
trap '[ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null; rm -rf "$runtime"' EXIT
XDG_RUNTIME_DIR="$runtime" weston --backend=headless-backend.so --socket=wayland-orvanta \
  --width=1600 --height=1000 --idle-time=0 >"$runtime/weston.log" 2>&1 &
weston_pid=$!
for _ in $(seq 100); do
  [ -S "$runtime/wayland-orvanta" ] && break
  sleep 0.05
done
if [ ! -S "$runtime/wayland-orvanta" ]; then
  echo "weston did not start:"
  cat "$runtime/weston.log"
  exit 1
fi
# Under AddressSanitizer, no leak check here: Qt's Wayland plugin leaves
# its libwayland-client allocations (and those of a plugin it unloads) to
# the process's end. The same run on X11 checks our code for leaks.
if [ -n "${ASAN_OPTIONS:-}" ]; then export ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0"; fi
# No input method: the headless compositor has no seat, and Qt 6.4's text
# input follows a null seat when a test sends keys to a line edit.
env -u DISPLAY QT_QPA_PLATFORM=wayland QT_IM_MODULE=none WAYLAND_DISPLAY=wayland-orvanta XDG_RUNTIME_DIR="$runtime" "$@"

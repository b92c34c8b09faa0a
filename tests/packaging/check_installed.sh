#!/usr/bin/env bash
# Installs the .deb on this machine, tries Orvanta as a user finds it, and
# removes it again:
#   the installed orvanta-cli (version, a develop of the sample scene),
#   the manual pages, bash completion of orvanta-cli,
#   the MIME types and Orvanta as the handler of raw files,
#   the file manager's way of opening a raw (gio open) on an X server, and a
#   second file opened while it runs going to the same process.
# Needs root (or sudo) for apt. Screenshots go to build/package/.
set -euo pipefail
deb=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
shots="$repo/build/package"
mkdir -p "$shots"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  pkill -x orvanta 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y -qq orvanta >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check_installed: $*" >&2; exit 1; }

# If a development build of Orvanta is running, it must not take our files.
if pgrep -x orvanta >/dev/null; then fail "an orvanta process is already running"; fi

DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$deb" >/dev/null
[ -x /usr/bin/orvanta ] && [ -x /usr/bin/orvanta-cli ] || fail "programs not installed"
echo "installed: $(dpkg-query -W -f='${Package} ${Version}' orvanta)"

# A user of our own: nothing of the machine's user settings is read or left.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
cd "$work"

# The installed command line.
version=$(/usr/bin/orvanta-cli --version | head -1)
[[ $version == "Orvanta "* ]] || fail "orvanta-cli --version printed: $version"
echo "orvanta-cli --version: $version"
/usr/bin/orvanta-cli make-sample sample.dng >/dev/null
/usr/bin/orvanta-cli develop sample.dng -o sample.jpg >/dev/null
[ "$(identify -format '%m %w %h' sample.jpg)" = "JPEG 1536 1024" ] || fail "the developed sample is not a 1536 x 1024 JPEG"
echo "orvanta-cli develop: sample.jpg, $(identify -format '%m %w x %h' sample.jpg)"
/usr/bin/orvanta --version | grep -q "^Orvanta " || fail "orvanta --version"

# Manual pages.
MANPAGER=cat MANWIDTH=80 man orvanta-cli 2>/dev/null | grep -q "orvanta-cli - develop camera raw files" ||
  fail "man orvanta-cli does not show the page"
MANPAGER=cat man orvanta 2>/dev/null | grep -q "orvanta - raw photo developer" || fail "man orvanta"
echo "man: orvanta(1), orvanta-cli(1)"

# Bash completion, as the shell loads it on demand for orvanta-cli <TAB>.
complete_words() {
  bash --norc -c '
    source /usr/share/bash-completion/bash_completion
    words=("$@"); COMP_WORDS=("${words[@]}"); COMP_CWORD=$((${#words[@]} - 1))
    COMP_LINE="${words[*]}"; COMP_POINT=${#COMP_LINE}
    _completion_loader orvanta-cli
    $(complete -p orvanta-cli | sed "s/.*-F \([^ ]*\) .*/\1/") orvanta-cli "${words[-1]}" "${words[-2]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$@" 2>/dev/null
}
[ "$(complete_words orvanta-cli '' | sort | tr '\n' ' ')" = "--help --version cameras develop info keys lenses make-sample presets profiles thumbnail " ] ||
  fail "orvanta-cli <TAB> offers: $(complete_words orvanta-cli '' | tr '\n' ' ')"
[ "$(complete_words orvanta-cli develop sample.dng --o | sort | tr '\n' ' ')" = "--out-dir --overwrite " ] ||
  fail "orvanta-cli develop --o<TAB> offers: $(complete_words orvanta-cli develop sample.dng --o | tr '\n' ' ')"
complete_words orvanta-cli develop sample.dng --set Orvanta_Filter_inputE | grep -qx "Orvanta_Filter_inputEV=" ||
  fail "--set does not complete the keys"
complete_words orvanta-cli develop '' | grep -qx "sample.dng" || fail "develop does not offer the raw file"
echo "bash completion: commands, options, --set keys, raw files"

# MIME types: a shared type and one of ours, by name.
cp sample.dng IMG_0001.CR2
cp sample.dng frame.3fr
[ "$(xdg-mime query filetype IMG_0001.CR2)" = "image/x-canon-cr2" ] || fail "IMG_0001.CR2 is $(xdg-mime query filetype IMG_0001.CR2)"
[ "$(xdg-mime query filetype frame.3fr)" = "image/x-hasselblad-3fr" ] || fail "frame.3fr is $(xdg-mime query filetype frame.3fr)"
handlers=$(grep '^image/x-canon-cr2=' /usr/share/applications/mimeinfo.cache | cut -d= -f2)
[[ ";$handlers" == *";org.orvanta.Orvanta.desktop;"* ]] || fail "Orvanta is not a handler of image/x-canon-cr2 ($handlers)"
if [ "$handlers" = "org.orvanta.Orvanta.desktop;" ]; then
  [ "$(xdg-mime query default image/x-canon-cr2)" = "org.orvanta.Orvanta.desktop" ] ||
    fail "xdg-mime names $(xdg-mime query default image/x-canon-cr2) for image/x-canon-cr2"
  echo "xdg-mime query default image/x-canon-cr2: org.orvanta.Orvanta.desktop"
else
  # Other raw developers are installed here: this user chooses Orvanta.
  echo "other handlers of image/x-canon-cr2 here ($handlers): choosing Orvanta for this user"
  xdg-mime default org.orvanta.Orvanta.desktop image/x-canon-cr2 image/x-canon-crw image/x-adobe-dng
fi

# The file manager's way: gio open, on an X server of our own.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

wait_window() { # the window whose title begins with $1, within 60 s
  for _ in $(seq 600); do
    id=$(xdotool search --onlyvisible --name "^$1 " 2>/dev/null | head -1) && [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}
gio open "$work/IMG_0001.CR2"
first=$(wait_window "IMG_0001.CR2") || fail "gio open IMG_0001.CR2: no Orvanta window"
sleep 6 # the splash panel goes after 5.5 s; the image renders meanwhile
import -window root "$shots/gio-open.png"
pids=$(pgrep -x orvanta)
[ "$(wc -l <<<"$pids")" = 1 ] || fail "orvanta processes: $pids"
echo "gio open IMG_0001.CR2: window \"$(xdotool getwindowname "$first")\" of process $pids"
xprop -id "$first" WM_CLASS | sed "s/^/  /"
xprop -id "$first" _NET_WM_ICON >"$work/icon.txt"
grep -aq "Icon (" "$work/icon.txt" || fail "the window has no icon"

second_file="$work/sample.dng"
[ -n "${ORVANTA_TESTDATA:-}" ] && [ -f "$ORVANTA_TESTDATA/raw/Canon_EOS_D30.CRW" ] &&
  cp "$ORVANTA_TESTDATA/raw/Canon_EOS_D30.CRW" "$work/" && second_file="$work/Canon_EOS_D30.CRW"
gio open "$second_file"
second=$(wait_window "$(basename "$second_file")") || fail "gio open $(basename "$second_file"): no second window"
sleep 3
import -window root "$shots/gio-open-second.png"
[ "$(pgrep -x orvanta)" = "$pids" ] || fail "the second file started another process: $(pgrep -x orvanta | tr '\n' ' ')"
[ "$first" != "$second" ] || fail "the second file did not get a window of its own"
echo "gio open $(basename "$second_file"): window \"$(xdotool getwindowname "$second")\" in the same process $pids"
echo "check_installed: all checks passed (screenshots in build/package/)"

#!/usr/bin/env bash
# Bash completion never runs what a preset's name holds: presets named with
# command substitutions, backticks, quotes, spaces, globs and newlines are
# offered quoted, each offer reads back as exactly its name, and nothing
# they name is run.
#   completion_quoting.sh ORVANTA_CLI COMPLETION_FILE
set -uo pipefail
cli=$(readlink -f "$1") completion=$2
[ -r /usr/share/bash-completion/bash_completion ] || { echo "SKIPPED: bash-completion is not installed"; exit 77; }

sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/bin"
ln -s "$cli" "$sandbox/bin/orvanta-cli"
export XDG_DATA_HOME="$sandbox/data" XDG_CONFIG_HOME="$sandbox/config" PATH="$sandbox/bin:$PATH"
cd "$sandbox" || exit 1
orvanta-cli presets >/dev/null || { echo "orvanta-cli presets failed"; exit 1; }

names=(
  'Film look $(touch PWNED1)'
  'Back`touch PWNED2`tick'
  "Quote's \"double\""
  'Semi; touch PWNED3'
  $'New\nline'
  'Glob *'
  'Dollar $HOME'
  'Film grain'
)
i=0
for name in "${names[@]}"; do
  i=$((i + 1))
  uuid=$(printf 'BBBBBBBB-BBBB-4BBB-8BBB-%012d' "$i")
  escaped=$(printf '%s' "$name" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g')
  printf '%s\n' '<?xml version="1.0" encoding="UTF-8"?>' \
    "<plist version=\"1.0\"><dict><key>displayName</key><string>$escaped</string>" \
    "<key>Orvanta_PresetUUID</key><string>$uuid</string></dict></plist>" >"$XDG_DATA_HOME/Orvanta/presets/$uuid.plist"
done

# The offers for the words given, one a line (NUL-separated).
complete_words() {
  bash --norc -c '
    source /usr/share/bash-completion/bash_completion
    source "$0"
    words=("$@"); COMP_WORDS=("${words[@]}"); COMP_CWORD=$((${#words[@]} - 1))
    COMP_LINE="${words[*]}"; COMP_POINT=${#COMP_LINE}
    _orvanta_cli orvanta-cli "${words[-1]}" "${words[-2]}"
    printf "%s\0" "${COMPREPLY[@]}"' "$completion" "$@" 2>/dev/null
}

status=0
fail() { echo "completion_quoting: $*"; status=1; }

mapfile -d '' offers < <(complete_words orvanta-cli develop x.dng --preset '')
# Each offer, read by the shell as the user's command line would be, is
# exactly one of the names (in a subshell: were it to run anything, the
# PWNED files would show it).
declare -A seen=()
for offer in "${offers[@]}"; do
  word=$(cd "$sandbox" && eval "printf '%s' $offer")
  seen[$word]=1
done
for name in "${names[@]}" Monochrome Default "Former Default (bright, crisp)"; do
  [ -n "${seen[$name]:-}" ] || fail "not offered as itself: $(printf '%q' "$name")"
done
[ "${#offers[@]}" -eq $((${#names[@]} + 5)) ] || fail "${#offers[@]} offers for $((${#names[@]} + 5)) presets"

# A typed beginning narrows the offers, quoted or escaped as the user typed it.
for typed in 'Film' 'Film\ ' "'Film "; do
  mapfile -d '' offers < <(complete_words orvanta-cli develop x.dng --preset "$typed")
  [ "${#offers[@]}" -eq 2 ] || fail "--preset $typed<TAB> offers ${#offers[@]}: ${offers[*]}"
done
# --set keys go the same way.
mapfile -d '' offers < <(complete_words orvanta-cli develop x.dng --set Orvanta_Filter_inputE)
[ "${offers[*]}" = "Orvanta_Filter_inputEV=" ] || fail "--set offers: ${offers[*]}"

for f in PWNED1 PWNED2 PWNED3; do
  [ ! -e "$sandbox/$f" ] || fail "completion ran a preset's name ($f exists)"
done
[ $status -eq 0 ] && echo "completion_quoting: ${#names[@]} hostile names offered quoted, nothing run"
exit $status

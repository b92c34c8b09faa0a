#!/usr/bin/env bash
# The translation template holds the windows' words, each in the context of
# the class that shows it: menu items, section titles, marked tables.
#   translation_template.sh TEMPLATE.ts
set -euo pipefail
ts=$1
[ -s "$ts" ] || { echo "no translation template at $ts"; exit 1; }
# The source texts of one context.
sources() {
  awk -v want="$1" '/<name>/ { gsub(/.*<name>|<\/name>.*/, ""); context = $0 }
    /<source>/ { if (context == want) { gsub(/.*<source>|<\/source>.*/, ""); print } }' "$ts"
}
status=0
expect() {
  if ! sources "$1" | grep -qxF -- "$2"; then
    echo "missing in $1: $2"
    status=1
  fi
}
expect orvanta::AppController "Open…"
expect orvanta::AppController "Orvanta Preferences"
expect orvanta::DevelopWindow "Show Clipping"
expect orvanta::DevelopWindow "Processing Options"
expect orvanta::DevelopWindow "Custom…"
expect orvanta::DevelopWindow "Exposure"
expect orvanta::BrowserWindowController "Export as Edited"
expect orvanta::ProgressSheet "Cancel"
exit $status

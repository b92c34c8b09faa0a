#!/usr/bin/env bash
# The manual pages and the bash completion name exactly the commands and
# options the programs' --help texts name.
#   docs_in_step.sh ORVANTA_CLI ORVANTA SOURCE_DIR
set -euo pipefail
cli=$1 app=$2 src=$3
man_cli="$src/data/man/orvanta-cli.1" man_app="$src/data/man/orvanta.1" completion="$src/data/completions/orvanta-cli"
status=0
miss() { echo "docs_in_step: $*" >&2; status=1; }

# Options of a help text: words at the start of its entries.
options() { grep -oE '^ +(-o|--[a-z-]+)' | tr -d ' ' | sort -u; }
# Options a manual page names (roff writes - as \-).
man_options() { sed 's/\\-/-/g' "$1" | grep -oE '(^|[ "])(-o|--[a-z][a-z-]*)' | tr -d ' "' | sort -u; }

commands=$("$cli" --help | sed -n '/^Commands:/,$p' | grep -oE '^  [a-z][a-z-]+' | tr -d ' ')
develop=$("$cli" develop --help | options)
thumbnail=$("$cli" thumbnail --help | grep -oE '(-o|--[a-z-]+)' | sort -u)
top=$("$cli" --help | options)
presets=$("$cli" presets --help | options)
app_options=$("$app" --help | options)
[ -n "$commands" ] && [ -n "$develop" ] && [ -n "$app_options" ] || { echo "docs_in_step: no help text" >&2; exit 1; }

for c in $commands; do
  grep -qE "^\.BI? \"?$c( |\"|$)" "$man_cli" || miss "orvanta-cli.1 does not describe the command $c"
  grep -q "local commands='.*\b$c\b" "$completion" || miss "the completion does not offer the command $c"
done
for o in $develop $thumbnail $top $presets; do
  man_options "$man_cli" | grep -qx -- "$o" || miss "orvanta-cli.1 does not describe $o"
  grep -q -- "$o" "$completion" || miss "the completion does not offer $o"
done
for o in $(man_options "$man_cli"); do
  grep -qx -- "$o" <<<"$develop"$'\n'"$thumbnail"$'\n'"$top"$'\n'"$presets" || miss "orvanta-cli.1 describes $o, which orvanta-cli does not take"
done
for o in $app_options --; do
  man_options "$man_app" | grep -qx -- "$o" || [ "$o" = -- ] || miss "orvanta.1 does not describe $o"
done
for o in $(man_options "$man_app"); do
  grep -qx -- "$o" <<<"$app_options" || miss "orvanta.1 describes $o, which orvanta does not take"
done
[ $status -eq 0 ] && echo "docs_in_step: $(wc -w <<<"$commands") commands and $(wc -w <<<"$develop $thumbnail $top $presets $app_options") options in step"
exit $status

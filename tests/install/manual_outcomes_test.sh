#!/bin/bash
# The outcome table of tovik-check(1) names every outcome with its text, as the program has them.
#
#   manual_outcomes_test.sh OUTCOME_ROWS MANUAL_PAGE
set -u
rows=$("$1") || { echo "FAIL: $1 failed"; exit 1; }
# The table's rows between .TS and .TE, after the format lines (up to the one ending in ".")
# and the heading; the manual's escapes for '-' undone.
manual=$(sed -n '/^\.TS/,/^\.TE/p' "$2" | sed '1,/\.$/d; /^\.TE/d' | sed 1d | cut -d'|' -f1,2 |
  sed 's/\\-/-/g')
if [ "$rows" != "$manual" ]; then
  echo "FAIL: tovik-check(1)'s outcome table differs from the program's outcomes (program < > manual):"
  diff <(echo "$rows") <(echo "$manual")
  exit 1
fi
echo "ok: $(echo "$rows" | wc -l) outcomes, as in the program"

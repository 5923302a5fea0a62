#!/bin/bash
# The committed pictures, window icon and desktop icons are exactly what res/gen/make_pictures.py
# makes: an icon drawn or edited by hand, or a generator change without its files, fails here.
#
#   generated_pictures_test.sh SOURCE_DIR
set -u
src=$(realpath "$1")
python=/usr/bin/python3
"$python" -c 'import PIL' 2>/dev/null || { echo "SKIP: python3-pil is missing"; exit 77; }
work=$(mktemp -d /tmp/tvk-gen.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT

"$python" "$src/res/gen/make_pictures.py" "$work" || { echo "FAIL: the generator failed"; exit 1; }
failures=0
count=0
while IFS= read -r -d '' made; do
  name=${made#"$work"/}
  count=$((count + 1))
  cmp -s "$made" "$src/res/$name" || { echo "FAIL: res/$name differs from the generator's"; failures=$((failures + 1)); }
done < <(find "$work" -type f -print0)
# Every committed desktop icon comes from the generator.
while IFS= read -r -d '' kept; do
  name=${kept#"$src"/res/}
  [ -e "$work/$name" ] || { echo "FAIL: res/$name is not made by the generator"; failures=$((failures + 1)); }
done < <(find "$src/res/icons" -type f -print0)
[ "$count" -ge 12 ] || { echo "FAIL: the generator made only $count files"; failures=$((failures + 1)); }
[ "$failures" = 0 ] && echo "ok: $count files as generated"
[ "$failures" = 0 ]

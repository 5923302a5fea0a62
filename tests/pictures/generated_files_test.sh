#!/bin/bash
# The committed test pictures are exactly what res/gen/make_test_pictures.py makes, so the
# formulas the reader's test checks them by are the generator's.
#
#   generated_files_test.sh SOURCE_DIR
set -u
src=$(realpath "$1")
python=/usr/bin/python3
"$python" -c 'import PIL' 2>/dev/null || { echo "SKIP: python3-pil is missing"; exit 77; }
work=$(mktemp -d /tmp/tvk-test-pictures.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
"$python" "$src/res/gen/make_test_pictures.py" "$work" || { echo "FAIL: the generator failed"; exit 1; }
status=0
for made in "$work"/*; do
  cmp -s "$made" "$src/tests/pictures/files/${made##*/}" ||
    { echo "FAIL: tests/pictures/files/${made##*/} differs from the generator's"; status=1; }
done
for kept in "$src"/tests/pictures/files/*; do
  [ -e "$work/${kept##*/}" ] || { echo "FAIL: ${kept#"$src"/} is not made by the generator"; status=1; }
done
[ "$status" = 0 ] && echo "ok: $(ls "$work" | wc -l) files as generated"
exit $status

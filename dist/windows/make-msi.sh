#!/bin/bash
# Builds the Windows installer from a cross build: tovik.exe, tovik-check.exe and the licence
# (with Windows line ends) into OUTPUT_MSI (per user, 64-bit), with the Start menu shortcut's
# AppUserModelID added to the MsiShortcutProperty table, which wixl has no element for.
#
#   dist/windows/make-msi.sh WIN32_BUILD_DIR OUTPUT_MSI
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1") out=$(realpath -m "$2")
for tool in wixl msibuild; do
  command -v "$tool" >/dev/null || { echo "make-msi: $tool is missing (packages wixl, msitools)" >&2; exit 1; }
done
# The project's version, in the three parts an installer's version has (1.0 is 1.0.0).
version=$(sed -n 's/^project(tovik VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
IFS=. read -r major minor patch _ <<<"$version"
version=$major.${minor:-0}.${patch:-0}

stage=$(mktemp -d /tmp/tovik-msi.XXXXXX)
trap 'rm -rf "$stage"' EXIT
cp "$build/shell/tovik.exe" "$build/tools/check/tovik-check.exe" "$stage/"
sed 's/$/\r/' "$here/../../LICENSE" >"$stage/LICENSE.txt"
mkdir -p "$(dirname "$out")"
# wixl reads the files named in the source relative to the current directory.
(cd "$stage" && wixl -a x64 -D TOVIK_VERSION="$version" -o tovik.msi "$here/tovik.wxs")
msibuild "$stage/tovik.msi" -i "$here/MsiShortcutProperty.idt"
mv "$stage/tovik.msi" "$out"
echo "make-msi: wrote $out (Tovik $version)"

#!/bin/bash
# tovik.exe is one file: a windowed program whose imports are all the system's own DLLs (no C++
# runtime, GCC or threads DLL to ship beside it; IP Helper is one of the system's), with the icon among
# its resources.
#
#   one_file_test.sh TOVIK_EXE OBJDUMP
set -u
exe=$1 objdump=$2
fail() { echo "one_file: FAIL: $*"; exit 1; }
headers=$("$objdump" -p "$exe") || fail "cannot read $exe"
grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || fail "not a windowed program"
system='^(ADVAPI32|CRYPT32|GDI32|KERNEL32|msvcrt|USER32|WINMM|WS2_32|IPHLPAPI|SECUR32|SHELL32|SHLWAPI|COMCTL32|ole32|bcrypt|ncrypt|api-ms-win-[a-z0-9-]+)\.dll$'
while read -r dll; do
  grep -Eiq "$system" <<<"$dll" || fail "imports $dll, which would have to be shipped beside it"
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$headers")
"$objdump" -h "$exe" | grep -q '\.rsrc' || fail "no resources (the icon)"
echo "one_file: $(stat -c %s "$exe") bytes; imports: $(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | tr '\n' ' ')"

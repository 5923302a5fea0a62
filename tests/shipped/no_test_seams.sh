#!/bin/bash
# The shipped programs carry none of the tests' seams or test access: no symbol of theirs in the
# symbol table. Usage: no_test_seams.sh NM BINARY... (77: a binary has no symbols to look at).
set -uo pipefail
nm=$1
shift
seams='SetCheckPeriodFloorForTests|OverrideResourceString|ClearResourceStringOverrides|'
seams+='HeldMailPictures\(|SoundPlaysStarted|StopSoundAndWait|WaitForSoundDone|'
seams+='SetSoundStartedHook|MakeTcpConnectionToPort|SilentServer|tovik::test::|StopAndWait|WaitDone|'
seams+='NotifyIconCalls|tovik::traytest::|tovik::bustest::'
status=0
for binary in "$@"; do
  symbols=$("$nm" -C "$binary" 2>/dev/null)
  if ! grep -q 'tovik::' <<<"$symbols"; then
    echo "$binary: no symbols to look at (stripped?)"
    exit 77
  fi
  found=$(grep -E "$seams" <<<"$symbols")
  if [ -n "$found" ]; then
    echo "$binary carries test seams:"
    echo "$found"
    status=1
  fi
done
exit $status

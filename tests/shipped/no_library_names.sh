#!/bin/bash
# The programs call the libraries they load late (OpenSSL, ALSA, GIO) through tables of
# pointers: none defines a function under one of those libraries' own names, which would stand
# in for the library's in every other object of the process.
# Usage: no_library_names.sh NM BINARY... (77: a binary has no symbols to look at).
set -uo pipefail
nm=$1
shift
names='^(SSL|SSL_CTX|TLS|BIO|ERR|X509|X509_VERIFY_PARAM|OPENSSL|CRYPTO|snd|g|gio)_'
status=0
for binary in "$@"; do
  symbols=$("$nm" --defined-only "$binary" 2>/dev/null)
  if [ -z "$symbols" ]; then
    echo "$binary: no symbols to look at (stripped?)"
    exit 77
  fi
  found=$(awk '$2 ~ /^[TtWw]$/ { print $3 }' <<<"$symbols" | grep -E "$names")
  if [ -n "$found" ]; then
    echo "$binary defines functions under a loaded library's names:"
    echo "$found"
    status=1
  fi
done
exit $status

#!/usr/bin/env bash
# Checks the objects that make up the DLL for what would need a C runtime:
# dynamic initialisers (.CRT$X* sections: nothing runs them, there is no
# runtime start-up), thread-local data (.tls) and default-library requests.
# usage: check_objects.sh LLVM_READOBJ "FILE;FILE;..." [FILE...]
set -euo pipefail
readobj=$1
shift
files=()
for arg in "$@"; do
  IFS=';' read -r -a parts <<<"$arg"
  files+=("${parts[@]}")
done
[ ${#files[@]} -gt 0 ] || { echo "FAIL: no objects given"; exit 1; }

sections=$("$readobj" --sections "${files[@]}" | grep -E '^File:|Name: \.(CRT|tls)' \
  | awk '/^File:/{f=$2; next} {print f ": " $2}' || true)
directives=$("$readobj" --coff-directives "${files[@]}" | grep -E '^File:|/DEFAULTLIB' \
  | awk '/^File:/{f=$2; next} {print f ": " $0}' || true)
echo "checked ${#files[@]} files"
status=0
if [ -n "$sections" ]; then
  echo "FAIL: sections a runtime would have to process:"
  echo "$sections"
  status=1
fi
if [ -n "$directives" ]; then
  echo "FAIL: default-library requests:"
  echo "$directives"
  status=1
fi
exit $status

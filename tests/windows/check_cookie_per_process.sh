#!/usr/bin/env bash
# Two runs of the cookie test are two processes: each must draw its own
# cookie, and the DLL each loads must have its own.
# usage: check_cookie_per_process.sh WINE_RUN SECURITY_TEST_EXE
set -euo pipefail
run=$1 exe=$2
first=$("$run" "$exe" | tr -d '\r')
second=$("$run" "$exe" | tr -d '\r')
status=0
for label in "drawn cookie" "DLL cookie"; do
  a=$(grep "^$label: " <<<"$first" | cut -d' ' -f3)
  b=$(grep "^$label: " <<<"$second" | cut -d' ' -f3)
  echo "$label: $a, then $b"
  if [ -z "$a" ] || [ -z "$b" ] || [ "$a" = "$b" ]; then
    echo "FAIL: the $label is not drawn per process"
    status=1
  fi
done
exit $status

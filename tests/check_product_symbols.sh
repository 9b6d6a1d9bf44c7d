#!/usr/bin/env bash
# The shipped library carries product code only: no test inspection, hook,
# fault injection or oracle, whose names say what they are. Reads every
# symbol the file has, local ones included. NM names the binutils of the
# files' target (a cross build's own); by default the machine's.
# usage: check_product_symbols.sh FILE...
set -euo pipefail
nm=${NM:-nm}
pattern='ForTest|Probe|FaultInject|TakeEventFailure|TakeThreadFailure|queueDrainedHook|gAllocCount|gFailAt|Faithful|BlockMatchReference'
# A file nm cannot read fails here, rather than showing no test-only name.
symbols=$("$nm" -C "$@")
found=$(grep -E "$pattern" <<<"$symbols" || true)
if [ -n "$found" ]; then
  echo "test-only code in $*:"
  echo "$found"
  exit 1
fi
echo "$*: product code only ($(wc -l <<<"$symbols") symbols)"

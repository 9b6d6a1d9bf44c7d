#!/usr/bin/env bash
# The shipped library carries product code only: no test inspection, hook,
# fault injection or oracle, whose names say what they are. Reads every
# symbol the file has, local ones included.
# usage: check_product_symbols.sh FILE...
set -euo pipefail
pattern='ForTest|Probe|FaultInject|TakeEventFailure|TakeThreadFailure|queueDrainedHook|gAllocCount|gFailAt|Faithful|BlockMatchReference'
found=$(nm -C "$@" 2>/dev/null | grep -E "$pattern" || true)
if [ -n "$found" ]; then
  echo "test-only code in $*:"
  echo "$found"
  exit 1
fi
echo "$*: product code only ($(nm "$@" | wc -l) symbols)"

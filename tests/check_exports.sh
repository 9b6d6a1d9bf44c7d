#!/usr/bin/env bash
# Lists the shared library's exported definitions and fails unless the only
# one is CreateVideoProcessor. Sanitizer runtimes linked into instrumented
# builds are not ours and are filtered out by their prefixes.
set -euo pipefail
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' \
  | grep -vE '^(_init|_fini|_edata|_end|__bss_start|__(asan|ubsan|tsan|sanitizer|lsan)_.*)$' || true)
echo "exported: $syms"
[ "$syms" = "CreateVideoProcessor" ]

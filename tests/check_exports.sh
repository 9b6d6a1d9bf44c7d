#!/usr/bin/env bash
# The shared library's outside surface: the only exported definition is
# CreateVideoProcessor, and nothing it imports comes from the C++ runtime.
# Sanitizer runtimes linked into instrumented builds are not ours and are
# filtered out by their prefixes.
set -euo pipefail
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' \
  | grep -vE '^(_init|_fini|_edata|_end|__bss_start|__(asan|ubsan|tsan|sanitizer|lsan)_.*)$' || true)
echo "exported: $syms"
[ "$syms" = "CreateVideoProcessor" ] || { echo "unexpected exports"; exit 1; }

cxx=$(nm -D --undefined-only "$lib" | awk '{print $2}' | grep -E '^(_Z|__cxa_|__gxx_|_Unwind_)' \
  | grep -vE '^__cxa_finalize' || true)
if [ -n "$cxx" ]; then
  echo "imports from the C++ runtime:"; echo "$cxx"; exit 1
fi
if readelf -d "$lib" | grep -q 'NEEDED.*libstdc++'; then
  echo "depends on libstdc++"; exit 1
fi
echo "no C++ runtime imports"

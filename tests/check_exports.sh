#!/usr/bin/env bash
# The shared library's outside surface: the only exported definition is
# CreateVideoProcessor, at the symbol version the linker's version script
# gives it, and nothing it imports comes from the C++ runtime. The version
# nodes themselves appear as absolute symbols of their own name. Sanitizer
# runtimes linked into instrumented builds are not ours and are filtered out
# by their prefixes. NM and READELF name the binutils of the library's
# target (a cross build's own); by default the machine's. MACHINE, when set,
# is the architecture the file must be built for, as readelf names it
# ("AArch64", "Advanced Micro Devices X86-64").
# usage: check_exports.sh LIBRARY VERSION_SCRIPT
set -euo pipefail
lib=$1 map=$2
nm=${NM:-nm}
readelf=${READELF:-readelf}
if [ -n "${MACHINE:-}" ]; then
  built=$("$readelf" -h "$lib" | sed -n 's/^ *Machine: *//p')
  echo "built for: $built"
  [ "$built" = "$MACHINE" ] || { echo "expected a library for $MACHINE"; exit 1; }
fi
node=$(awk '/^[A-Za-z_][A-Za-z0-9_.]* *\{/{node=$1} /CreateVideoProcessor;/{print node; exit}' "$map")
[ -n "$node" ] || { echo "no version node for CreateVideoProcessor in $map"; exit 1; }
nodes=$(awk '/^[A-Za-z_][A-Za-z0-9_.]* *\{/{print $1}' "$map")

syms=$("$nm" -D --defined-only "$lib" | awk '{print $3}' \
  | grep -vxF -f <(printf '%s\n' $nodes) \
  | grep -vE '^(_init|_fini|_edata|_end|__bss_start|__(asan|ubsan|tsan|sanitizer|lsan)_.*)$' || true)
echo "exported: $syms"
[ "$syms" = "CreateVideoProcessor@@$node" ] || { echo "expected exactly CreateVideoProcessor@@$node"; exit 1; }

cxx=$("$nm" -D --undefined-only "$lib" | awk '{print $2}' | grep -E '^(_Z|__cxa_|__gxx_|_Unwind_)' \
  | grep -vE '^__cxa_finalize' || true)
if [ -n "$cxx" ]; then
  echo "imports from the C++ runtime:"; echo "$cxx"; exit 1
fi
if "$readelf" -d "$lib" | grep -q 'NEEDED.*libstdc++'; then
  echo "depends on libstdc++"; exit 1
fi
echo "no C++ runtime imports"

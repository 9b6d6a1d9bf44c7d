#!/usr/bin/env bash
# The library is built without the C++ runtime: its sources may include only
# the C headers and intrinsics headers listed here, and project headers.
set -euo pipefail
root=$1
allowed='^(stdint\.h|stddef\.h|string\.h|stdlib\.h|emmintrin\.h|immintrin\.h|tmmintrin\.h|smmintrin\.h|intrin\.h|arm_neon\.h|cpuid\.h|pthread\.h|sched\.h|sys/mman\.h|time\.h|unistd\.h)$'
bad=0
while IFS= read -r line; do
  file=${line%%:*}
  header=$(sed -E 's/.*#\s*include\s*<([^>]+)>.*/\1/' <<<"$line")
  if ! [[ $header =~ $allowed ]]; then
    echo "$file includes <$header>"
    bad=1
  fi
done < <(grep -rHE '^\s*#\s*include\s*<' "$root"/include "$root"/common "$root"/platform \
           "$root"/history "$root"/detect "$root"/front --include='*.h' --include='*.cpp' || true)
exit $bad

#!/usr/bin/env bash
# Hosts reach the library through its public header and the shipped library
# alone. Each HOST binary must load LIBRARY (its SONAME among the NEEDED
# entries) and define none of the library's own symbols (every defined name
# of LIBRARY that carries the library's Kest prefix, local ones included, as
# an internal layer linked statically would bring them; the public header's
# inline code, CKestBaseVideoProcessor's, is the hosts' as much as the
# library's); and no source of the host layer, the tool, the element or the
# Python package may include a header of an internal layer.
# usage: check_one_door.sh SOURCE_ROOT LIBRARY HOST...
set -euo pipefail
root=$1
library=$2
shift 2
nm=${NM:-nm}
readelf=${READELF:-readelf}
bad=0

soname=$("$readelf" -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ -z "$soname" ]; then
  echo "$library has no SONAME"
  exit 1
fi
internal=$("$nm" --defined-only "$library" | awk '{print $NF}' | grep -E 'Kest' |
  grep -v 'CKestBaseVideoProcessor' | sort -u)

for host in "$@"; do
  if ! "$readelf" -d "$host" | grep -q "(NEEDED).*\[$soname\]"; then
    echo "$host does not load $soname"
    bad=1
  fi
  defined=$("$nm" --defined-only "$host" | awk '{print $NF}' | sort -u)
  shared=$(comm -12 <(echo "$internal") <(echo "$defined"))
  if [ -n "$shared" ]; then
    echo "$host carries the library's own code:"
    c++filt <<<"$shared" | head -20
    bad=1
  else
    echo "$host: loads $soname, none of its $(wc -l <<<"$internal") own symbols inside"
  fi
done

headers=$(find "$root"/common "$root"/platform "$root"/history "$root"/detect "$root"/front \
  -name '*.h' -printf '%f\n' | sort -u | paste -sd'|' | sed 's/\./\\./g')
includes=$(grep -rnE "^\s*#\s*include\s*\"($headers)\"" "$root"/host "$root"/tools "$root"/gst "$root"/python || true)
if [ -n "$includes" ]; then
  echo "hosts include headers of the library's internal layers:"
  echo "$includes"
  bad=1
fi
exit $bad

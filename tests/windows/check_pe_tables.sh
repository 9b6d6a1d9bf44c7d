#!/usr/bin/env bash
# Checks the DLL's export and import tables: the one export is
# CreateVideoProcessor, unmangled; every import comes from kernel32.dll or
# msvcrt.dll and is one the .def files of the Windows platform layer list.
# usage: check_pe_tables.sh LLVM_READOBJ DLL DEF...
set -euo pipefail
readobj=$1 dll=$2
shift 2

tables=$("$readobj" --coff-exports --coff-imports "$dll")

# lld-link leaves an empty slot 0 (no name, address 0) in front of the first
# ordinal; it exports nothing.
exports=$(awk '/^Export \{/{e=1; name=""} e && /Name:/{name=$2} e && /^\}/{if (name != "") print name; e=0}' <<<"$tables")
echo "exports: $exports"
status=0
if [ "$exports" != "CreateVideoProcessor" ]; then
  echo "FAIL: expected exactly one export, CreateVideoProcessor"
  status=1
fi

# "dll symbol" pairs, lower-case DLL names.
imports=$(awk '/^Import \{/{i=1} i && /Name:/{dll=tolower($2)} i && /Symbol:/{print dll, $2} /^\}/{i=0}' <<<"$tables")
allowed=$(for def in "$@"; do
  awk 'toupper($1)=="LIBRARY"{dll=tolower($2)} NF==1 && toupper($1)!="EXPORTS"{print dll, $1}' "$def"
done)
echo "imports:"
sed 's/^/  /' <<<"$imports"
unexpected=$(grep -vxF -f <(printf '%s\n' "$allowed") <<<"$imports" || true)
if [ -n "$unexpected" ]; then
  echo "FAIL: unexpected imports:"
  sed 's/^/  /' <<<"$unexpected"
  status=1
fi
exit $status

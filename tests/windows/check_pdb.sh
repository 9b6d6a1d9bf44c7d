#!/usr/bin/env bash
# Checks that a DLL's PDB opens, belongs to that DLL (the GUID and age the
# DLL's CodeView entry records, and the bare file name, so that a debugger
# finds it beside the DLL on any machine), and has the full debug
# information of the export: a public symbol and its procedure record.
# usage: check_pdb.sh LLVM_PDBUTIL LLVM_READOBJ DLL PDB
set -euo pipefail
pdbutil=$1 readobj=$2 dll=$3 pdb=$4
status=0
fail() { echo "FAIL: $*"; status=1; }

summary=$("$pdbutil" dump --summary "$pdb") || { echo "FAIL: llvm-pdbutil cannot open $pdb"; exit 1; }
pdb_guid=$(awk '/GUID:/{print $2}' <<<"$summary" | tr -d '{}')
pdb_age=$(awk '/ Age:/{print $2}' <<<"$summary")

debug=$("$readobj" --coff-debug-directory "$dll")
# The CodeView entry holds the GUID as raw bytes; its first three fields are
# little-endian.
dll_guid=$(sed -n 's/.*PDBGUID: (\(.*\)).*/\1/p' <<<"$debug" | awk '{
  printf "%s%s%s%s-%s%s-%s%s-%s%s-%s%s%s%s%s%s\n",
    $4, $3, $2, $1, $6, $5, $8, $7, $9, $10, $11, $12, $13, $14, $15, $16}')
dll_age=$(awk '/PDBAge:/{print $2}' <<<"$debug")
dll_name=$(awk '/PDBFileName:/{print $2}' <<<"$debug")
echo "DLL names $dll_name {$dll_guid} age $dll_age; PDB is {$pdb_guid} age $pdb_age"
[ -n "$pdb_guid" ] && [ "$dll_guid" = "$pdb_guid" ] || fail "the PDB's GUID is not the one the DLL records"
[ "$dll_age" = "$pdb_age" ] || fail "the PDB's age is not the one the DLL records"
[ "$dll_name" = "$(basename "$pdb")" ] || fail "the DLL names its PDB '$dll_name', not by its bare name"

publics=$("$pdbutil" dump --publics "$pdb")
symbols=$("$pdbutil" dump --symbols "$pdb")
grep -q 'S_PUB32 .*`CreateVideoProcessor`' <<<"$publics" \
  && echo "public symbol CreateVideoProcessor" || fail "no public symbol CreateVideoProcessor"
grep -q 'S_GPROC32 .*`CreateVideoProcessor`' <<<"$symbols" \
  && echo "procedure record of CreateVideoProcessor" || fail "no procedure record of CreateVideoProcessor"
exit $status

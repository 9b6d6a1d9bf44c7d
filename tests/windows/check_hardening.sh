#!/usr/bin/env bash
# Checks a DLL for what a vendor's binary analyser looks for: ASLR with
# high-entropy addresses, NX, Control Flow Guard (the flag, the guard's
# pointers in read-only data, a table of valid call targets that holds the
# export), a stack cookie in writable data, CET shadow-stack compatibility,
# unwind tables, and no section both writable and executable.
# usage: check_hardening.sh LLVM_READOBJ DLL
set -euo pipefail
readobj=$1 dll=$2
status=0
fail() { echo "FAIL: $*"; status=1; }

headers=$("$readobj" --file-headers "$dll")
for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT GUARD_CF; do
  grep -q "IMAGE_DLL_CHARACTERISTICS_$flag " <<<"$headers" && echo "flag $flag" \
    || fail "IMAGE_DLL_CHARACTERISTICS_$flag is not set"
done
image_base=$(awk '/ImageBase:/{print $2; exit}' <<<"$headers")

# name start end writable executable, one line per section, addresses
# relative to the image base.
sections=$("$readobj" --sections "$dll" | awk '
  /^  Section \{/{name=""; va=""; size=""; w=0; x=0}
  /^    Name:/{name=$2}
  /^    VirtualAddress:/{va=$2}
  /^    VirtualSize:/{size=$2}
  /IMAGE_SCN_MEM_WRITE/{w=1}
  /IMAGE_SCN_MEM_EXECUTE/{x=1}
  /^  \}/{print name, va, size, w, x}' | while read -r name va size w x; do
    echo "$name $((va)) $((va + size)) $w $x"
  done)
while read -r name start end w x; do
  [ "$w$x" = "11" ] && fail "section $name is both writable and executable"
done <<<"$sections"
grep -q '^\.pdata ' <<<"$sections" && echo "unwind tables (.pdata)" || fail "no unwind tables (.pdata)"

# section_of VA: the section a virtual address falls in, with its flags.
section_of() {
  local rva=$(($1 - image_base))
  while read -r name start end w x; do
    if [ "$rva" -ge "$start" ] && [ "$rva" -lt "$end" ]; then
      echo "$name $w $x"
      return
    fi
  done <<<"$sections"
  echo "none 0 0"
}

config=$("$readobj" --coff-load-config "$dll")
field() { awk -v f="$1:" '$1 == f {print $2; exit}' <<<"$config"; }
cookie=$(field SecurityCookie)
check=$(field GuardCFCheckFunction)
dispatch=$(field GuardCFCheckDispatch)
flags=$(field GuardFlags)
count=$(field GuardCFFunctionCount)
[ -n "$cookie" ] && [ "$((cookie))" -ne 0 ] || fail "no load configuration with a security cookie"
if [ -n "$cookie" ] && [ "$((cookie))" -ne 0 ]; then
  read -r name w x <<<"$(section_of "$cookie")"
  echo "security cookie in $name"
  [ "$w$x" = "10" ] || fail "the security cookie is not in writable, non-executable data"
fi
for pointer in check dispatch; do
  va=${!pointer}
  if [ -z "$va" ] || [ "$((va))" -eq 0 ]; then
    fail "no guard $pointer function pointer"
    continue
  fi
  read -r name w x <<<"$(section_of "$va")"
  echo "guard $pointer pointer in $name"
  [ "$w$x" = "00" ] || fail "the guard $pointer pointer is not in read-only data"
done
# IMAGE_GUARD_CF_INSTRUMENTED 0x100, IMAGE_GUARD_CF_FUNCTION_TABLE_PRESENT 0x400.
if [ -z "$flags" ] || [ $((flags & 0x500)) -ne $((0x500)) ]; then
  fail "guard flags ${flags:-missing} lack CF_INSTRUMENTED and CF_FUNCTION_TABLE_PRESENT"
else
  echo "guard flags $flags, $count valid call targets"
fi
export_rva=$("$readobj" --coff-exports "$dll" | awk '/Name: CreateVideoProcessor/{f=1} f && /RVA:/{print $2; exit}')
targets=$(awk '/^GuardFidTable \[/{t=1; next} t && /^\]/{t=0} t{print $1}' <<<"$config")
found=0
while read -r target; do
  [ -n "$target" ] && [ -n "$export_rva" ] && [ $((target - image_base)) -eq $((export_rva)) ] && found=1
done <<<"$targets"
[ "$found" -eq 1 ] && echo "CreateVideoProcessor is a valid call target" \
  || fail "CreateVideoProcessor is not in the guard's table of call targets"

debug=$("$readobj" --coff-debug-directory "$dll")
grep -q IMAGE_DLL_CHARACTERISTICS_EX_CET_COMPAT <<<"$debug" \
  && echo "CET shadow-stack compatible" || fail "not marked CET compatible (/CETCOMPAT)"
exit $status

#!/bin/sh
# Builds a Windows host written in plain C twice, as Windows teams build C:
#   OUT/NAME-cl.exe     compiled by clang-cl as C (/TC, the Microsoft ABI and
#                       the header's Microsoft view), linked against the
#                       import library;
#   OUT/NAME-mingw.exe  compiled by MinGW gcc, linked against the DLL itself.
# No Microsoft C runtime exists here, so clang-cl compiles against MinGW-w64's
# C headers and MinGW gcc links the clang-cl object with MinGW's start-up code
# and msvcrt.dll's C functions.
# usage: build_c_host.sh CLANG_CL MINGW_GCC SOURCE OUT NAME IMPORT_LIB DLL INCLUDE_DIR...
set -eu
clang_cl=$1 mingw_gcc=$2 source=$3 out=$4 name=$5 import_lib=$6 dll=$7
shift 7
# MinGW-w64's headers, in the target's folder beside the compiler's bin/.
mingw_include=$(cd "$(dirname "$(command -v "$mingw_gcc")")/../x86_64-w64-mingw32/include" && pwd)
cl_includes='' gcc_includes=''
for dir in "$@"; do
  cl_includes="$cl_includes /I$dir"
  gcc_includes="$gcc_includes -I$dir"
done
mkdir -p "$out"
# /GS- and /Zl: the stack cookie and the default library are the Microsoft
# runtime's, which MinGW's does not provide. After `--` only files follow
# (clang-cl would read /work/... as its option /w).
# shellcheck disable=SC2086
"$clang_cl" --target=x86_64-pc-windows-msvc /nologo /O2 /W4 /WX /TC /GS- /Zl \
  "/imsvc$mingw_include" $cl_includes /c "/Fo$out/$name-cl.obj" -- "$source"
"$mingw_gcc" -o "$out/$name-cl.exe" "$out/$name-cl.obj" "$import_lib"
# shellcheck disable=SC2086
"$mingw_gcc" -std=c11 -O2 -Wall -Wextra -Werror $gcc_includes -o "$out/$name-mingw.exe" "$source" "$dll"

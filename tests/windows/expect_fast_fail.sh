#!/usr/bin/env bash
# Runs a Windows program that must end through __fastfail with a failed
# stack-cookie check: the process status STATUS_STACK_BUFFER_OVERRUN
# (C0000409), which reaches us through Wine truncated to its low 8 bits.
# No exception filter runs, as on Windows.
# usage: expect_fast_fail.sh WINE_RUN EXE
set -uo pipefail
run=$1 exe=$2
output=$("$run" "$exe" 2>&1)
status=$?
echo "$output"
echo "exit status $status"
[ "$status" -eq $((0xC0000409 & 0xFF)) ] || { echo "FAIL: expected STATUS_STACK_BUFFER_OVERRUN"; exit 1; }

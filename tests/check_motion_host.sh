#!/bin/sh
# Runs the C host of the README (tests/packages/consumer/motion_host.c) on
# the frames motion_host_frames.py writes and compares what it prints with
# motion_host.expected, whatever line ends the program's C runtime writes.
# usage: check_motion_host.sh COMMAND...   (COMMAND gets the frames file last)
set -eu
consumer=$(cd "$(dirname "$0")/packages/consumer" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kest-motion-host.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 "$consumer/motion_host_frames.py" "$work/frames.yuv"
status=0
"$@" "$work/frames.yuv" >"$work/output" 2>&1 || status=$?
tr -d '\r' <"$work/output" >"$work/printed"
if [ "$status" -ne 0 ]; then
  cat "$work/printed"
  echo "the host exited with status $status"
  exit 1
fi
diff -u "$consumer/motion_host.expected" "$work/printed"
echo "the host printed the expected $(wc -l <"$work/printed") lines"

#!/usr/bin/env bash
# Peer figure for the block match: ffmpeg's exhaustive block search (mestimate,
# method=esa) on frames of the size our test compares (360 x 288, the
# half-scale image of a 720 x 576 frame), 8 x 8 blocks (mb_size=8) and the same
# radius (search_param), reported as candidate positions per second beside
# ours (bench_block_match, scene without any match, where every admitted
# position is evaluated).
#
# Run by hand, not by the tests:
#   bench/peer_mestimate.sh [path/to/bench_block_match]
# Installs Debian's ffmpeg with apt-get when it is missing.
#
# Caveats: mestimate looks for the best vector of every block in two
# directions (previous and next frame) and always sums whole blocks; our test
# stops at the first position within its limit and gives a position up once
# its partial sum exceeds the limit. ffmpeg's smallest search_param is 4, so
# R = 2 is run as 4. Positions of ffmpeg are counted as 2 directions x the
# clipped windows of 45 x 36 blocks x (frames - 1): the filter searches a frame
# when its successor arrives, so the last frame of the clip is not searched.
# Its exhaustive search is slow at R = 39 (minutes for 100 frames), so larger
# radii use fewer frames (FRAMES_SMALL_R / FRAMES_LARGE_R).
set -euo pipefail

bench=${1:-}
width=360
height=288
mb=8
frames_small_r=${FRAMES_SMALL_R:-50}
frames_large_r=${FRAMES_LARGE_R:-8}
radii=(4 7 39)

if ! command -v ffmpeg >/dev/null; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ffmpeg
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clip=$work/clip.gray

# A moving test pattern with temporal noise, grey, raw.
make_clip() {
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=${width}x${height}:rate=25,noise=alls=12:allf=t" \
    -frames:v "$1" -pix_fmt gray -f rawvideo "$clip"
}

# User CPU seconds of one ffmpeg run over the clip with the given filter.
cpu_seconds() {
  ffmpeg -hide_banner -nostats -benchmark -threads 1 -filter_threads 1 \
    -f rawvideo -pix_fmt gray -s "${width}x${height}" -r 25 -i "$clip" \
    -vf "$1" -f null - 2>&1 | sed -n 's/.*utime=\([0-9.]*\)s.*/\1/p' | tail -1
}

# Sum over block positions of the admitted displacements along one axis.
axis_positions() {
  local blocks=$1 last=$2 r=$3
  awk -v n="$blocks" -v mb="$mb" -v last="$last" -v r="$r" 'BEGIN {
    s = 0
    for (b = 0; b < n; b++) {
      x = b * mb; lo = x - r; if (lo < 0) lo = 0; hi = x + r; if (hi > last) hi = last
      s += hi - lo + 1
    }
    print s
  }'
}

echo "ffmpeg $(ffmpeg -version | head -1 | cut -d' ' -f3), frames ${width}x${height}, mb_size=${mb}, nproc $(nproc)"
printf '%-8s %7s %12s %16s\n' radius frames "ffmpeg_cpu_s" "ffmpeg_pos_per_s"
for r in "${radii[@]}"; do
  frames=$frames_small_r
  (( r >= 20 )) && frames=$frames_large_r
  make_clip "$frames"
  base=$(cpu_seconds null)
  t=$(cpu_seconds "mestimate=method=esa:mb_size=${mb}:search_param=${r}")
  px=$(axis_positions $((width / mb)) $((width - mb)) "$r")
  py=$(axis_positions $((height / mb)) $((height - mb)) "$r")
  awk -v t="$t" -v b="$base" -v px="$px" -v py="$py" -v f="$frames" -v r="$r" 'BEGIN {
    pos = 2 * px * py * (f - 1); dt = t - b; if (dt <= 0) dt = t
    printf "R=%-6d %7d %12.3f %16.4g\n", r, f, dt, pos / dt
  }'
done

if [[ -n $bench && -x $bench ]]; then
  echo
  echo "ours (bench_block_match, no_match scene, positions_per_s):"
  "$bench" --benchmark_filter='no_match/R(2|7|39)/' --benchmark_min_time=0.3 2>/dev/null |
    awk '/^BlockTest/ { for (i = 1; i <= NF; i++) if ($i ~ /^positions_per_s=/) { sub("positions_per_s=", "", $i); printf "%-45s %s\n", $1, $i } }'
else
  echo
  echo "(pass the path of bench_block_match to print our figures beside these)"
fi

"""How path-truth.txt was made (run once, by hand; the file in the tree is
the ground truth, checked on pictures).

    /usr/bin/python3 bench/quality/derive_truth.py [vtest.avi] [--pictures DIR]

The path scene's frames against the clip's median (people keep walking, so
the median is the empty path): luma blurred 5 x 5 on both, a difference above
28 is foreground, opened 3 x 3 (sensor noise) and closed 15 rows tall (a
walker's legs and body are one shape, the fluttering tape across the path
stays in pieces). A frame's largest shape decides: 250 px or more is someone
present, under 100 px nobody, anything between (a sliver of someone at the
edge) is left out. Prints the ranges; --pictures draws every frame around a
change with its foreground in red.
"""

import argparse
import os
import subprocess
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenes  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("clip", nargs="?", default="/var/cache/kest-clips/vtest.avi")
    ap.add_argument("--pictures")
    a = ap.parse_args()
    c = scenes.PATH
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", a.clip, "-vf", f"crop={c.w}:{c.h}:{c.x}:{c.y}:exact=1"]
        + ["-f", "rawvideo", "-pix_fmt", "gray", "-"],
        capture_output=True,
        check=True,
    ).stdout
    v = np.frombuffer(raw, np.uint8).reshape(-1, c.h, c.w)
    background = cv2.GaussianBlur(np.median(v, axis=0).astype(np.uint8), (5, 5), 0)
    tall = cv2.getStructuringElement(cv2.MORPH_RECT, (3, 15))
    largest, masks = [], []
    for f in v:
        m = (cv2.absdiff(cv2.GaussianBlur(f, (5, 5), 0), background) > 28).astype(np.uint8)
        m = cv2.morphologyEx(m, cv2.MORPH_OPEN, np.ones((3, 3), np.uint8))
        m = cv2.morphologyEx(m, cv2.MORPH_CLOSE, tall)
        n, _, stats, _ = cv2.connectedComponentsWithStats(m)
        largest.append(stats[1:, cv2.CC_STAT_AREA].max() if n > 1 else 0)
        masks.append(m)
    kind = ["present" if s >= 250 else "absent" if s < 100 else None for s in largest]
    start = 0
    for i in range(1, len(kind) + 1):
        if i == len(kind) or kind[i] != kind[start]:
            if kind[start]:
                print(f"{kind[start]} {start}-{i - 1}")
            start = i
    if a.pictures:
        os.makedirs(a.pictures, exist_ok=True)
        for i in range(1, len(kind)):
            if kind[i] == kind[i - 1]:
                continue
            for f in range(max(0, i - 2), min(len(v), i + 2)):
                im = cv2.cvtColor(v[f], cv2.COLOR_GRAY2BGR)
                im[masks[f] > 0] = (0, 0, 255)
                cv2.putText(im, f"{f} {kind[f]} {largest[f]}", (4, 14), 0, 0.45, (0, 255, 0))
                cv2.imwrite(os.path.join(a.pictures, f"{f:03d}.png"), im)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The Python package beside the C++ tool, on the same 1080p frames, in one run.

    bench_python.py [BUILD_DIR] [FRAMES]     default build/release, 795 frames

The frames are the first 64 of bench_scan's clip (vtest.avi scaled to
1920x1080, H.264; bench_scan makes it once in $TMPDIR/kest-bench/), decoded
by ffmpeg to yuv420p and taken in turn, FRAMES of them, 25 a second, with
three full-frame regions (16x16 blocks, radius 2, threshold 8, intervals 200,
400 and 1000 ms, the contract's block test) and a wait for evaluation after
every frame, as bench_scan's detection alone does. Passes, side by side, five
rounds:

  C++ detection        bench_scan --alone: the YUY2 frames to the library
  Python, luma         Processor.process with the luma plane (H x W)
  Python, defaults     the same with kest-motion's defaults for the regions
                       (edge, light and the options for outdoor cameras)
  Python, YUY2         the same frames as YUY2 (H x 2W), handed over as they are
  Python, BGR          the same frames as BGR (H x W x 3), converted
  OpenCV differencing  GaussianBlur 21x21 + absdiff with the frame before +
                       threshold 25 + dilate + findContours, on the luma plane,
                       with OpenCV's threads and with one

Each: process CPU per frame (every thread, user + system) and wall time per
frame, five rounds; then each pass's median and best, and the ratios the
package is held to: luma against the C++ detection (at most 1.2), OpenCV
against luma (at least 10), and the detection with the tool's defaults against
OpenCV on one thread (at least 10).
"""
import os
import re
import resource
import subprocess
import sys
import time

import cv2
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEPT = 64
ROUNDS = 5
TICKS_PER_FRAME = 400000  # 25 fps
INTERVALS = (200, 400, 1000)
CONTRACT = "edge=off,light=off,mean=off,half-pixel=off,noise-floor=0,shake=0,specks=0"
REGIONS = [
    "id=%d,interval=%d,hold=2,block=16x16,radius=2,threshold=8,%s" % (i + 1, ms, CONTRACT)
    for i, ms in enumerate(INTERVALS)
]
TOOL_DEFAULTS = ["id=%d,interval=%d,hold=2" % (i + 1, ms) for i, ms in enumerate(INTERVALS)]


def cpu_seconds():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def clip_path(bench_scan):
    folder = os.path.join(os.environ.get("TMPDIR", "/tmp"), "kest-bench")
    path = os.path.join(folder, "vtest-1080p.mp4")
    if not os.path.exists(path):
        # bench_scan makes the clip when it has none; one frame is enough.
        subprocess.run([bench_scan, "--alone", "1"], check=True, stdout=subprocess.DEVNULL)
    return path


def luma_frames(path):
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-frames:v", str(KEPT),
                          "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"],
                         check=True, stdout=subprocess.PIPE).stdout
    size = len(raw) // KEPT
    h, w = 1080, 1920
    assert size == w * h * 3 // 2, "unexpected frame size"
    return [np.frombuffer(raw, np.uint8, w * h, i * size).reshape(h, w).copy() for i in range(KEPT)]


def as_yuy2(luma):
    h, w = luma.shape
    yuy2 = np.full((h, 2 * w), 128, np.uint8)
    yuy2[:, 0::2] = luma
    return yuy2


def as_bgr(luma):
    # Grey BGR whose BT.601 luma is the plane's, within a level.
    grey = np.clip((luma.astype(np.int32) - 16) * 255 // 219, 0, 255).astype(np.uint8)
    return np.dstack([grey, grey, grey])


def timed(run, frames):
    cpu0, wall0 = cpu_seconds(), time.perf_counter()
    run(frames)
    return (cpu_seconds() - cpu0) / frames * 1e3, (time.perf_counter() - wall0) / frames * 1e3


def package_pass(kestmotion, kept, regions=REGIONS):
    def run(frames):
        with kestmotion.Processor(1920, 1080) as p:
            for text in regions:
                p.add_region(text)
            for i in range(frames):
                p.process(kept[i % len(kept)], ticks=i * TICKS_PER_FRAME)
                p.wait()
                for _ in p.events():
                    pass
    return run


def opencv_pass(kept, threads):
    def run(frames):
        cv2.setNumThreads(threads)
        previous = None
        for i in range(frames):
            blurred = cv2.GaussianBlur(kept[i % len(kept)], (21, 21), 0)
            if previous is not None:
                diff = cv2.absdiff(blurred, previous)
                _, mask = cv2.threshold(diff, 25, 255, cv2.THRESH_BINARY)
                mask = cv2.dilate(mask, None, iterations=2)
                cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
            previous = blurred
    return run


def cpp_pass(bench_scan, path, frames):
    out = subprocess.run([bench_scan, "--alone", str(frames), path], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    m = re.search(r"detection alone ([0-9.]+) ms", out)
    if not m:
        sys.exit("bench_python: no figure from bench_scan: " + out)
    return float(m.group(1)), None


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release")
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 795
    sys.path.insert(0, os.path.join(build, "python", "package"))
    import kestmotion

    bench_scan = os.path.join(build, "bench", "bench_scan")
    threads = cv2.getNumThreads()
    path = clip_path(bench_scan)
    luma = luma_frames(path)
    yuy2 = [as_yuy2(f) for f in luma]
    bgr = [as_bgr(f) for f in luma]
    passes = [
        ("C++ detection", lambda: cpp_pass(bench_scan, path, frames)),
        ("Python, luma", lambda: timed(package_pass(kestmotion, luma), frames)),
        ("Python, defaults", lambda: timed(package_pass(kestmotion, luma, TOOL_DEFAULTS), frames)),
        ("Python, YUY2", lambda: timed(package_pass(kestmotion, yuy2), frames)),
        ("Python, BGR", lambda: timed(package_pass(kestmotion, bgr), frames)),
        ("OpenCV differencing", lambda: timed(opencv_pass(luma, threads), frames)),
        ("OpenCV, 1 thread", lambda: timed(opencv_pass(luma, 1), frames)),
    ]
    print("bench_python: %s, first %d frames in turn, %d frames, three full-frame regions; "
          "kestmotion %s, OpenCV %s, %d OpenCV threads" % (path, KEPT, frames,
                                                          kestmotion.__version__, cv2.__version__,
                                                          threads))
    print("%-20s %5s %16s %16s" % ("pass", "round", "CPU ms/frame", "wall ms/frame"))
    figures = {}
    for round_number in range(1, ROUNDS + 1):
        for name, run in passes:
            cpu, wall = run()
            figures.setdefault(name, []).append(cpu)
            print("%-20s %5d %16.3f %16s" % (name, round_number, cpu,
                                              "-" if wall is None else "%.3f" % wall))
    # The machine is shared: each pass's median of its rounds, and its best.
    median = {name: sorted(v)[len(v) // 2] for name, v in figures.items()}
    best = {name: min(v) for name, v in figures.items()}
    print()
    print("%-20s %12s %12s" % ("CPU ms/frame", "median", "best"))
    for name in figures:
        print("%-20s %12.3f %12.3f" % (name, median[name], best[name]))
    print()
    for what, a, b, target in (
            ("Python luma / C++ detection", "Python, luma", "C++ detection", "at most 1.2"),
            ("Python YUY2 / C++ detection", "Python, YUY2", "C++ detection", ""),
            ("Python BGR / C++ detection", "Python, BGR", "C++ detection", ""),
            ("OpenCV differencing / Python luma", "OpenCV differencing", "Python, luma",
             "at least 10"),
            ("OpenCV, 1 thread / Python luma", "OpenCV, 1 thread", "Python, luma", ""),
            ("Python defaults / Python luma", "Python, defaults", "Python, luma", ""),
            ("OpenCV, 1 thread / Python defaults", "OpenCV, 1 thread", "Python, defaults",
             "at least 10")):
        print("%-34s median %5.2f, best %5.2f%s" % (what, median[a] / median[b], best[a] / best[b],
                                                    "  (target %s)" % target if target else ""))


if __name__ == "__main__":
    main()

"""The detectors the benchmark runs side by side: ours through the kest-motion
tool, the numpy model of our block test, and the peers (OpenCV frame
differencing, OpenCV MOG2, GStreamer's motioncells).

Every detector gives a raw verdict per frame (motion, no motion, or not
evaluated); the same hold turns it into the state reported for every frame
(hold()), so that the figures compare the tests, not their hold rules. Ours
reports its states itself, by the same rule, through its events.
"""

import json
import os
import re
import resource
import subprocess
import time

import numpy as np

TICKS_PER_SECOND = 10_000_000
HOLD_TICKS = TICKS_PER_SECOND  # a 1 s hold for everyone


def hold(ticks, raw, hold_ticks=HOLD_TICKS, min_duration_ticks=0, persist=(0, 0)):
    """Reported state per frame: the library's rule. Motion at once (or once
    failing verdicts have lasted min_duration_ticks without a break, or, with
    persist = (k, n), once k of the last n evaluations failed); still at the
    first frame without motion more than the hold after the last motion.
    Frames not evaluated keep the state."""
    state, last, since = 0, None, None
    recent = []
    out = []
    for t, m in zip(ticks, raw):
        if m is None:
            out.append(state)
            continue
        if not m:
            since = None
        elif since is None:
            since = t
        recent = (recent + [bool(m)])[-persist[1] :] if persist[1] else []
        motion = bool(m)
        if m and state == 0 and min_duration_ticks and t - since < min_duration_ticks:
            motion = False
        if m and state == 0 and persist[0] and sum(recent) < persist[0]:
            motion = False
        if motion or last is None:
            last = t
        if motion != state and (state == 0 or t - last > hold_ticks):
            state = int(motion)
        out.append(state)
    return out


def cpu_seconds():
    s, c = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return s.ru_utime + s.ru_stime + c.ru_utime + c.ru_stime


# ---------------------------------------------------------------- frames


def probe_ticks(path):
    """Every frame's time in 100-ns ticks, from the stream's time stamps,
    counted from the first frame (as the tool does)."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries"]
        + ["stream=time_base:frame=best_effort_timestamp", "-of", "json", path],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    j = json.loads(out)
    num, den = map(int, j["streams"][0]["time_base"].split("/"))
    pts = [int(f["best_effort_timestamp"]) for f in j["frames"]]
    return [((p - pts[0]) * num * TICKS_PER_SECOND + den // 2) // den for p in pts]


def read_luma(path, width, height, yuyv=False):
    """The frames' luma as the tool hands it to the library: grey video is
    copied as it is; anything else is converted to YUY2 by ffmpeg and its Y
    bytes taken (the tool converts with the same flags). Every frame of the
    stream once: no frame is dropped or repeated to make a constant rate."""
    fmt = "yuyv422" if yuyv else "gray"
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough"]
        + ["-f", "rawvideo", "-pix_fmt", fmt, "-"],
        capture_output=True,
        check=True,
    ).stdout
    if yuyv:
        return np.frombuffer(raw, np.uint8).reshape(-1, height, width, 2)[..., 0].copy()
    return np.frombuffer(raw, np.uint8).reshape(-1, height, width)


# ---------------------------------------------------------------- ours


def kest_motion_states(tool, path, frames, exact=False, region="id=1,hold=1"):
    """The tool's reported state per frame, from its events, and its CPU
    seconds (decoding included)."""
    cmd = [tool, "--no-progress", "--region", region, path]
    if exact:
        cmd.insert(1, "--exact")
    before = cpu_seconds()
    r = subprocess.run(cmd, capture_output=True, text=True)
    cpu = cpu_seconds() - before
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr}")
    states = [0] * frames
    for line in r.stdout.splitlines():
        e = json.loads(line)
        if "state" in e:
            v = 1 if e["state"] == "motion" else 0
            for f in range(e["frame"], frames):
                states[f] = v
    return states, cpu


# ---------------------------------------------------------------- peers

# What a new user of OpenCV writes: the tutorials' settings.
DIFF_BLUR = (21, 21)
DIFF_THRESHOLD = 25
MIN_CONTOUR_AREA = 500


def _has_large_contour(mask, cv2):
    contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
    return any(cv2.contourArea(c) >= MIN_CONTOUR_AREA for c in contours)


def differencing(frames):
    """OpenCV frame differencing: blur, difference with the previous frame,
    threshold 25, dilate, any contour of 500 px or more. The first frame is
    not evaluated."""
    import cv2

    raw, prev = [], None
    kernel = np.ones((3, 3), np.uint8)
    for f in frames:
        g = cv2.GaussianBlur(f, DIFF_BLUR, 0)
        if prev is None:
            raw.append(None)
        else:
            d = cv2.absdiff(g, prev)
            _, m = cv2.threshold(d, DIFF_THRESHOLD, 255, cv2.THRESH_BINARY)
            m = cv2.dilate(m, kernel, iterations=2)
            raw.append(_has_large_contour(m, cv2))
        prev = g
    return raw


def mog2(frames):
    """OpenCV MOG2 with its defaults (history 500, variance threshold 16,
    shadows marked and left out), the mask opened 3 x 3, any contour of
    500 px or more."""
    import cv2

    sub = cv2.createBackgroundSubtractorMOG2()
    kernel = np.ones((3, 3), np.uint8)
    raw = []
    for f in frames:
        m = sub.apply(f)
        _, m = cv2.threshold(m, 254, 255, cv2.THRESH_BINARY)
        m = cv2.morphologyEx(m, cv2.MORPH_OPEN, kernel)
        raw.append(_has_large_contour(m, cv2))
    raw[0] = None
    return raw


_MOTION_AT = re.compile(r'"motioncells0" \(element\): motion,.*?motion(?:_begin)?=\(guint64\)(\d+)')


def motioncells(path, ticks):
    """GStreamer's motioncells with its defaults (a 10 x 10 grid,
    sensitivity 0.5, motion when 1 % of the cells move), a message for every
    frame in motion; the frames it posts nothing for are still."""
    cmd = ["gst-launch-1.0", "--no-fault", "-m", "filesrc", f"location={path}", "!", "decodebin", "!"]
    cmd += ["videoconvert", "!", "motioncells", "postallmotion=true", "display=false"]
    cmd += ["!", "fakesink", "sync=false"]
    before = cpu_seconds()
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    cpu = cpu_seconds() - before
    raw = [False] * len(ticks)
    raw[0] = None
    arr = np.array(ticks)
    for m in _MOTION_AT.finditer(out):
        t = int(m.group(1)) // 100  # ns to ticks
        raw[int(np.abs(arr - t).argmin())] = True
    return raw, cpu


def timed(fn, *args):
    before = cpu_seconds()
    t0 = time.perf_counter()
    r = fn(*args)
    return r, cpu_seconds() - before, time.perf_counter() - t0


def env_tool(root):
    return os.environ.get("KEST_MOTION", os.path.join(root, "build/release/tools/kest-motion"))

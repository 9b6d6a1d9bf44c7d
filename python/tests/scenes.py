"""Frames for the tests: small synthetic scenes whose events are known, the
three frame forms of one picture, and kest-motion run on the same frames."""
import json
import subprocess
import tempfile

import numpy as np

FPS = 25


def still(width=320, height=240, seed=1):
    """A textured background: blocks that match themselves and nothing else."""
    rng = np.random.default_rng(seed)
    return rng.integers(40, 200, (height, width), dtype=np.uint8)


def with_square(background, x, y, size=32, value=250):
    frame = background.copy()
    frame[y:y + size, x:x + size] = value
    return frame


def yuy2_of(luma):
    """The YUY2 frame of a luma plane, chroma 128, as kest-motion's luma copy
    makes it."""
    h, w = luma.shape
    yuy2 = np.full((h, 2 * w), 128, np.uint8)
    yuy2[:, 0::2] = luma
    return yuy2


def luma_of_bgr(bgr):
    """BT.601 luma of the limited range, the integer form the package uses."""
    b, g, r = (bgr[..., i].astype(np.uint32) for i in range(3))
    return (((66 * r + 129 * g + 25 * b + 128) >> 8) + 16).astype(np.uint8)


def bgr_of_grey(luma):
    """A grey BGR picture (B = G = R = v)."""
    return np.dstack([luma, luma, luma])


class Tool:
    """kest-motion reading raw YUY2 from a pipe, frame i at i / fps."""

    def __init__(self, path, width, height, regions, fps=FPS, extra=()):
        self.out = tempfile.TemporaryFile()
        args = [path, "--raw", "--size", "%dx%d" % (width, height), "--fps", str(fps),
                "--no-progress"] + list(extra)
        for text in regions:
            args += ["--region", text]
        self.process = subprocess.Popen(args + ["-"], stdin=subprocess.PIPE, stdout=self.out,
                                        stderr=subprocess.PIPE)

    def feed(self, yuy2):
        self.process.stdin.write(np.ascontiguousarray(yuy2).tobytes())

    def events(self):
        """Its event lines, after the input ended: the summaries left out."""
        self.process.stdin.close()
        error = self.process.stderr.read().decode()
        if self.process.wait(timeout=120) != 0:
            raise AssertionError("kest-motion failed: " + error)
        self.out.seek(0)
        lines = [json.loads(line) for line in self.out.read().decode().splitlines()]
        return [line for line in lines if "region" in line]


def tool_form(event):
    """An Event as the fields of kest-motion's line for it."""
    line = {"region": event.region, "state": event.state, "frame": event.frame,
            "time_ms": event.ticks / 10000}
    if event.motion and event.failing is not None:
        box = event.box
        line["blocks"] = {"failing": event.failing,
                          "rect": "%d:%d:%d:%d" % box if box else None,
                          "complete": event.complete}
    return line


def line_form(line):
    """A kest-motion line with the fields tool_form gives."""
    out = {key: line[key] for key in ("region", "state", "frame")}
    out["time_ms"] = float(line["time_ms"])
    if "blocks" in line:
        out["blocks"] = line["blocks"]
    return out

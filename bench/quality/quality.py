"""The public quality benchmark: false alarms on empty scenes and people
found on a walkway, under outdoor nuisances, for our detector beside its
peers. Run through bench/quality/run, which installs what it needs.

    bench/quality/run [--jobs N] [--only NUISANCE,...] [--detectors NAME,...]
                      [--markdown FILE]

Prints a Markdown table (also written to build/quality/quality.md, or
--markdown FILE).
"""

import argparse
import dataclasses
import multiprocessing
import os
import sys
import time


HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import candidates  # noqa: E402
import detectors  # noqa: E402
import model  # noqa: E402
import scenes  # noqa: E402

WARMUP_TICKS = detectors.TICKS_PER_SECOND  # the first second is not scored
TREE_EMPTY = range(0, 53)  # leaves only; frame 53 shows a fingertip
TREE_PRESENT = range(54, 68)  # the hand


@dataclasses.dataclass
class Scene:
    name: str  # crop-nuisance
    crop: str
    nuisance: str
    path: str
    width: int
    height: int
    yuyv: bool  # luma through YUY2 (not grey video)
    ticks: list
    empty: list  # frames scored for false alarms
    present: list  # frames scored for people


def read_truth():
    present, absent = [], []
    with open(os.path.join(HERE, "path-truth.txt")) as f:
        for line in f:
            line = line.split("#")[0].split()
            if not line:
                continue
            kind, span = line
            a, b = map(int, span.split("-"))
            (present if kind == "present" else absent).extend(range(a, b + 1))
    return present, absent


def scored(frames, ticks):
    return [f for f in frames if ticks[f] >= WARMUP_TICKS]


def make_scenes(clips, cache, only):
    present, _ = read_truth()
    out = []
    jobs = [(c, n) for n in scenes.NUISANCES for c in scenes.CROPS if not only or n.name in only]
    with multiprocessing.Pool(min(8, max(1, len(jobs)))) as pool:
        paths = pool.starmap(scenes.render, [(clips, cache, c, n) for c, n in jobs])
    for (c, n), p in zip(jobs, paths):
        ticks = [f * detectors.TICKS_PER_SECOND // scenes.FPS for f in range(c.frames)]
        empty = scored(range(c.frames), ticks) if c is scenes.LAWN else []
        pres = scored(present, ticks) if c is scenes.PATH else []
        out.append(Scene(f"{c.name}-{n.name}", c.name, n.name, p, c.w, c.h, False, ticks, empty, pres))
    if not only or "trees" in only:
        tree = os.path.join(clips, "tree.avi")
        ticks = detectors.probe_ticks(tree)
        out.append(
            Scene(
                "tree",
                "tree",
                "trees",
                tree,
                320,
                240,
                True,
                ticks,
                scored(TREE_EMPTY, ticks),
                scored(TREE_PRESENT, ticks),
            )
        )
    return out


PEERS = ("diff", "mog2", "motioncells")
# Our detector through the tool: its region text and whether --exact is given.
# ours is the tool's defaults; ours-200ms adds the documented minimum
# duration; ours-edge-light is the tool's defaults before the options for
# outdoor cameras (edge and light alone); ours-exact the contract.
TOOL_ROWS = {
    "ours": ("id=1,hold=1", False),
    "ours-200ms": ("id=1,hold=1,min-duration=200", False),
    "ours-edge-light": ("id=1,hold=1,mean=off,half-pixel=off,noise-floor=0,shake=0,specks=0", False),
    "ours-exact": ("id=1,hold=1", True),
}
OURS = tuple(TOOL_ROWS)


def run_one(job):
    """One detector on one scene: its reported state per frame, CPU seconds
    of the detection (decoding left out where it can be) and frames."""
    scene, name, tool = job
    t = scene.ticks
    if name in OURS:
        region, exact = TOOL_ROWS[name]
        return detectors.kest_motion_states(tool, scene.path, len(t), exact=exact, region=region)
    if name == "motioncells":
        raw, cpu = detectors.motioncells(scene.path, t)
        return detectors.hold(t, raw), cpu
    frames = detectors.read_luma(scene.path, scene.width, scene.height, scene.yuyv)
    if name == "diff":
        raw, cpu, _ = detectors.timed(detectors.differencing, frames)
        return detectors.hold(t, raw), cpu
    if name == "mog2":
        raw, cpu, _ = detectors.timed(detectors.mog2, frames)
        return detectors.hold(t, raw), cpu
    o = candidates.MODELS[name]
    (raw, _), cpu, _ = detectors.timed(model.run, frames, t, o)
    return detectors.hold(t, raw, min_duration_ticks=o.min_duration_ms * 10_000, persist=o.persist), cpu


def share(states, frames):
    if not frames:
        return None
    return 100.0 * sum(states[f] for f in frames) / len(frames)


def fmt(v):
    if v is None:
        return ""
    return f"{v:.0f}" if v >= 10 or v == 0 else f"{v:.1f}"


def table(results, scene_list, names):
    nuis = []
    for s in scene_list:
        if s.nuisance not in nuis:
            nuis.append(s.nuisance)
    labels = {n.name: n.label for n in scenes.NUISANCES}
    labels["trees"] = "trees in the wind (tree.avi; people = the hand)"
    lines = []
    head = "| nuisance | " + " | ".join(names) + " |"
    lines += [
        "False alarms: share of frames reported in motion on the empty scene (%), lower is better",
        "",
        head,
        "|---|" + "---|" * len(names),
    ]
    for n in nuis:
        cells = []
        for d in names:
            v = [share(results[(s.name, d)][0], s.empty) for s in scene_list if s.nuisance == n and s.empty]
            cells.append(fmt(v[0]) if v else "")
        lines.append(f"| {labels[n]} | " + " | ".join(cells) + " |")
    lines += [
        "",
        "People: share of the frames where someone is present that are reported in motion (%), higher is better",
        "",
        head,
        "|---|" + "---|" * len(names),
    ]
    for n in nuis:
        cells = []
        for d in names:
            v = [share(results[(s.name, d)][0], s.present) for s in scene_list if s.nuisance == n and s.present]
            cells.append(fmt(v[0]) if v else "")
        lines.append(f"| {labels[n]} | " + " | ".join(cells) + " |")
    # CPU per frame over every scene that was run (ours: the whole tool,
    # decoding included; the peers: the detection alone).
    cells = []
    for d in names:
        cpu = sum(results[(s.name, d)][1] for s in scene_list)
        frames = sum(len(s.ticks) for s in scene_list)
        cells.append(f"{1000 * cpu / frames:.2f}")
    lines += ["", head, "|---|" + "---|" * len(names), "| CPU ms per frame | " + " | ".join(cells) + " |"]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--only", default="", help="nuisances, comma-separated (trees for tree.avi)")
    ap.add_argument("--detectors", default=",".join(("ours", "ours-exact") + PEERS))
    ap.add_argument("--clips", default=os.environ.get("KEST_CLIPS_DIR", "/var/cache/kest-clips"))
    ap.add_argument("--cache", default=os.path.join(ROOT, "build/quality/media"))
    ap.add_argument("--markdown", default=os.path.join(ROOT, "build/quality/quality.md"))
    ap.add_argument(
        "--agree",
        default="",
        help="A:B,...: count the frames whose reported state differs between detectors A and B",
    )
    a = ap.parse_args()
    os.makedirs(a.cache, exist_ok=True)
    only = set(filter(None, a.only.split(",")))
    names = a.detectors.split(",")
    # The detectors --agree compares run too.
    for pair in filter(None, a.agree.split(",")):
        names += [d for d in pair.split(":") if d not in names]
    for d in names:
        if d not in OURS + PEERS and d not in candidates.MODELS:
            sys.exit(f"unknown detector {d}; models: {', '.join(candidates.MODELS)}")
    t0 = time.time()
    scene_list = make_scenes(a.clips, a.cache, only)
    tool = detectors.env_tool(ROOT)
    jobs = [(s, d, tool) for s in scene_list for d in names]
    # Slow jobs first, so that the pool ends together.
    order = sorted(range(len(jobs)), key=lambda i: jobs[i][1] not in candidates.MODELS)
    with multiprocessing.Pool(a.jobs) as pool:
        outs = pool.map(run_one, [jobs[i] for i in order], chunksize=1)
    results = {}
    for i, r in zip(order, outs):
        results[(jobs[i][0].name, jobs[i][1])] = r
    md = table(results, scene_list, names)
    for pair in filter(None, a.agree.split(",")):
        x, y = pair.split(":")
        for s in scene_list:
            diff = [f for f, (p, q) in enumerate(zip(results[(s.name, x)][0], results[(s.name, y)][0])) if p != q]
            print(f"{x} vs {y} on {s.name}: {len(diff)} of {len(s.ticks)} frames differ {diff[:8]}", file=sys.stderr)
    os.makedirs(os.path.dirname(a.markdown), exist_ok=True)
    with open(a.markdown, "w") as f:
        f.write(md)
    print(md)
    print(f"({len(jobs)} runs in {time.time() - t0:.0f} s)", file=sys.stderr)


if __name__ == "__main__":
    main()

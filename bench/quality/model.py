"""A model of the library's block test in numpy, with the candidate options.

With the defaults (Options()) it decides every evaluation as the library does
with the tool's defaults (edge-aware and light-tolerant matching), and with
Options(edge=False, light=False) as the contract does:

- half-scale luma: every second luma of every second row;
- the reference of the frame at t is the newest frame at or before
  t - interval; a time without one is not evaluated;
- 16 x 16 blocks (8 x 8 samples); a block matches when some displacement
  within the radius whose displaced block lies inside the half-scale image
  has a sum of absolute differences <= threshold x 64;
- edge-aware: also a displacement that reaches past the image, compared on
  the part inside it (at least half the block) against threshold x samples;
- light-tolerant: also any displacement of the window (past the edge too with
  edge-aware) after the rounded mean difference (at most 64 levels) is taken
  from the block: sum |c + shift - r| <= threshold x samples;
- motion when at least min_blocks blocks fail; the hold (1 s) is applied by
  the harness, as for every detector.

Whether a block matches does not depend on the order in which positions are
tried, so the model tries all of them at once and decides every block (the
library stops early, which changes only its cost).

The candidate options, each off by default, are described with Options.
"""

import dataclasses

import numpy as np

LIGHT_SHIFT_MAX = 64
THRESHOLD_CAP = 20


@dataclasses.dataclass(frozen=True)
class Options:
    interval_ms: int = 200
    radius: int = 2
    threshold: int = 8
    edge: bool = True
    light: bool = True
    min_blocks: int = 1
    # "point": every 2nd sample of every 2nd row (the contract); "mean": the
    # rounded mean of each 2 x 2 luma block, (a + b + c + d + 2) >> 2.
    half: str = "point"
    # Per-sample difference d = |c - r| before it is summed:
    # cap: min(d, cap) (0: off); floor: max(d - floor, 0) (0: off).
    cap: int = 0
    floor: int = 0
    # Noise-adaptive limit: the evaluation's noise level is the q-th
    # quantile (in 1/16) of the blocks' zero-displacement sums per sample
    # (in 1/16 level); the limit of every block becomes
    # (threshold + min(noise * gain / 16, raise_max)) per sample.
    adapt_q: int = 0  # 0: off; e.g. 4 = the lower quartile
    adapt_gain: int = 16
    adapt_max: int = 12
    # min_blocks counts within one 8-connected group of failing blocks.
    group: bool = False
    # Sub-sample shift tolerance: a sample's difference is its distance from
    # the range (min..max) of the reference's samples within +-spread
    # (clipped at the image's edges), 0 inside it: max(c - max, min - c, 0).
    spread: int = 0
    # Speck-proof differences: before a block's differences are summed,
    # each becomes the least difference within +-erode samples of it inside
    # the block (an erosion of the block's 8 x 8 differences), so that a
    # change narrower than 2 x erode + 1 samples (a flake, a streak, noise,
    # a misaligned edge) adds nothing while a wider one keeps its core.
    erode: int = 0
    erode_cross: bool = False  # the erosion over a cross (the 4 neighbours) instead
    # Half-sample matching: a block that no integer position matches may
    # match the reference interpolated half a sample right, down, or both:
    # (a + b + 1) >> 1 of horizontal or vertical neighbours,
    # (a + b + c + d + 2) >> 2 of a 2 x 2 square.
    halfpel: bool = False
    # Exact half-sample matching: a block that no integer position matches
    # may match the reference's half-scale image taken one pixel right, down
    # or both (the same reduction, started at the other pixel of each 2 x 2):
    # a one-pixel shift of the picture is then an exact shifted copy.
    phases: bool = False
    # Speck switch: when at least robust_share / 16 of the blocks fail, the
    # evaluation is decided again with the eroded differences (erode_switch
    # samples, over a cross), which a few wide changes survive and specks,
    # flakes and misaligned edges do not.
    robust_share: int = 0
    erode_switch: int = 1
    # Dynamic background: a block also matches any of the frames
    # t - interval - k x step_ms for k = 1 .. extra_refs (those in the span).
    extra_refs: int = 0
    step_ms: int = 100
    # Steps: a block also matches the frame just before the current one, so
    # that a sudden change that stays (a keyframe, a switch of the light)
    # fails one evaluation instead of every evaluation within the interval.
    previous: bool = False
    # A global displacement, estimated once an evaluation within +-shift
    # samples; each block searches its radius around it as well as around 0.
    shift: int = 0
    # Learned per-block sensitivity: a failing block's extra threshold rises
    # by learn_up (to at most THRESHOLD_CAP - threshold) and falls by 1 every
    # learn_down evaluations without a failure.
    learn_up: int = 0
    learn_down: int = 10
    # Calibration: blocks (row, column) the test ignores, as a map file's
    # "-" entries (calibrate() finds them on empty footage).
    ignored: frozenset = frozenset()
    # Temporal: while no motion is reported, motion needs failing
    # evaluations for this long (the library's minDurationMs; applied by the
    # harness with the hold).
    min_duration_ms: int = 0
    # Temporal, likewise: while no motion is reported, motion needs k of the
    # last n evaluations failing (0, 0: off).
    persist: tuple = (0, 0)
    # The library's own rules for the options above (library_failing):
    # phases of the pixels the mean reads only, the global displacement from
    # the images' projections, and the speck switch counted on the blocks
    # that fail the quick tests.
    library: bool = False


def half_scale(frame, mode):
    """The half-scale image of a luma frame (H x W uint8)."""
    h, w = frame.shape
    w16 = w // 16 * 16
    if mode == "point":
        return frame[0 : h // 2 * 2 : 2, 0:w16:2].copy()
    f = frame[: h // 2 * 2, :w16].astype(np.uint16)
    s = f[0::2, 0::2] + f[0::2, 1::2] + f[1::2, 0::2] + f[1::2, 1::2]
    return ((s + 2) >> 2).astype(np.uint8)


def _block_sum(a, rows, cols):
    return a.reshape(rows, 8, cols, 8).sum(axis=(1, 3))


def _erode_in_blocks(d, rows, cols, r, cross=False):
    t = d.reshape(rows, 8, cols, 8)
    big = np.iinfo(np.int32).max
    p = np.full((rows, 8 + 2 * r, cols, 8 + 2 * r), big, np.int32)
    p[:, r : r + 8, :, r : r + 8] = t
    out = t.copy()
    for dy in range(-r, r + 1):
        for dx in range(-r, r + 1):
            if cross and dy and dx:
                continue
            out = np.minimum(out, p[:, r + dy : r + dy + 8, :, r + dx : r + dx + 8])
    return out.reshape(rows * 8, cols * 8)


def _per_sample(d, o):
    if o.cap:
        d = np.minimum(d, o.cap)
    if o.floor:
        d = np.maximum(d - o.floor, 0)
    return d


class BlockTest:
    """The block test of one evaluation: which blocks fail."""

    def __init__(self, fh, fw, o):
        self.o = o
        if o.robust_share:
            self.robust = BlockTest(fh, fw, dataclasses.replace(o, robust_share=0, erode=o.erode_switch, erode_cross=True))
        self.rows, self.cols = fh // 8, fw // 8
        self.fh, self.fw = fh, fw

    def failing(self, cur, refs, limits, phase_refs=()):
        """Failing blocks (rows x cols bool) of cur against every reference
        (a block matches when it matches any); limits: per-block threshold
        (rows x cols int)."""
        if self.o.library:
            return self.library_failing(cur, refs[0], limits, phase_refs)
        # Integer positions around the block's own place first; the second
        # chances (half-sample phases, half-sample interpolation, the global
        # displacement) only while some block is still unmatched, as the
        # library would run them. Each only adds matches, so the order
        # decides nothing but the cost.
        matched = np.zeros((self.rows, self.cols), bool)
        for ref in refs:
            matched |= self._matches(cur, ref, limits, 0, 0)
        if matched.all():
            return ~matched
        second = list(phase_refs)
        if self.o.halfpel:
            second += half_sample_references(refs[0])
        for ref in second:
            matched |= self._matches(cur, ref, limits, 0, 0)
        if self.o.shift and not matched.all():
            for ref in list(refs) + second:
                g = global_displacement(cur, ref, self.o.shift)
                if g != (0, 0):
                    matched |= self._matches(cur, ref, limits, g[0], g[1])
        return ~matched

    def library_failing(self, cur, ref, limits, phase_refs, tested=None):
        """The library's rule (Options.library): the quick tests first (zero
        displacement with the floor and the light shift, the global
        displacement's own position); the blocks that fail them are the
        suspects. When at least robust_share /
        16 of the tested blocks are suspects, the suspects are decided with
        eroded differences, otherwise with plain (floored) ones, over every
        image (the mean and its phases) and every window (around 0, and
        around the global displacement for each phase)."""
        o = self.o
        if tested is None:
            tested = np.ones((self.rows, self.cols), bool)
        quick = self._matches(cur, ref, limits, 0, 0, radius=0)
        images = [((0, 0), ref)] + list(zip(((0, 1), (1, 0), (1, 1)), phase_refs))
        d = projection_displacement(cur, ref, o.shift) if o.shift else (0, 0)
        if d != (0, 0):
            p = (d[0] & 1, d[1] & 1) if phase_refs else (0, 0)
            quick |= self._matches(cur, dict(images)[p], limits, (d[0] - p[0]) // 2, (d[1] - p[1]) // 2, radius=0)
        suspects = tested & ~quick
        switched = o.robust_share and 16 * int(suspects.sum()) >= o.robust_share * int(tested.sum())
        test = self.robust if switched else self
        matched = np.zeros_like(suspects)
        for p, img in images:
            matched |= test._matches(cur, img, limits, 0, 0)
            if d != (0, 0):
                matched |= test._matches(cur, img, limits, (d[0] - p[0]) // 2, (d[1] - p[1]) // 2)
        return suspects & ~matched

    def _matches(self, cur, ref, limits, cy, cx, radius=None, plain=False):
        """radius: the window's (o.radius unless given); plain: the plain
        sum inside the image only (no floor, light, edge or erosion)."""
        o, rows, cols = self.o, self.rows, self.cols
        if plain:
            o = dataclasses.replace(o, edge=False, light=False, floor=0, cap=0, erode=0, spread=0)
        R = o.radius if radius is None else radius
        bh, bw = rows * 8, cols * 8
        pad = R + max(abs(cy), abs(cx))
        c = cur[:bh, :bw].astype(np.int32)
        P = np.zeros((self.fh + 2 * pad, self.fw + 2 * pad), np.int32)
        P[pad : pad + self.fh, pad : pad + self.fw] = ref
        if o.spread:
            lo, hi = envelope(ref, o.spread)
            PL = np.zeros(P.shape, np.int32)
            PH = np.zeros(P.shape, np.int32)
            PL[pad : pad + self.fh, pad : pad + self.fw] = lo
            PH[pad : pad + self.fh, pad : pad + self.fw] = hi
        V = np.zeros(P.shape, np.int32)
        V[pad : pad + self.fh, pad : pad + self.fw] = 1
        cur_sum_full = _block_sum(c, rows, cols)
        matched = np.zeros((rows, cols), bool)
        for dy in range(cy - R, cy + R + 1):
            for dx in range(cx - R, cx + R + 1):
                ys, xs = pad + dy, pad + dx
                S = P[ys : ys + bh, xs : xs + bw]
                M = V[ys : ys + bh, xs : xs + bw]
                n = _block_sum(M, rows, cols)
                inside = n == 64
                allowed = inside | (o.edge & (2 * n >= 64))
                if not allowed.any():
                    continue
                lim = limits * n
                if o.spread:
                    SL = PL[ys : ys + bh, xs : xs + bw]
                    SH = PH[ys : ys + bh, xs : xs + bw]
                    d = _per_sample(np.maximum(np.maximum(c - SH, SL - c), 0), o) * M
                else:
                    d = _per_sample(np.abs(c - S), o) * M
                if o.erode:
                    d = _erode_in_blocks(np.where(M > 0, d, np.iinfo(np.int32).max), rows, cols, o.erode, o.erode_cross) * M
                sad = _block_sum(d, rows, cols)
                matched |= allowed & (sad <= lim)
                if not o.light:
                    continue
                cs = cur_sum_full if inside.all() else _block_sum(c * M, rows, cols)
                rs = _block_sum(S * M, rows, cols)
                shift = light_shift(cs, rs, np.maximum(n, 1))
                todo = allowed & ~matched & (shift != 0)
                if not todo.any():
                    continue
                sh = np.repeat(np.repeat(shift, 8, 0), 8, 1)
                if o.spread:
                    e = np.maximum(np.maximum(c + sh - SH, SL - c - sh), 0)
                    d2 = _per_sample(e, o) * M
                else:
                    d2 = _per_sample(np.abs(c + sh - S), o) * M
                if o.erode:
                    d2 = _erode_in_blocks(np.where(M > 0, d2, np.iinfo(np.int32).max), rows, cols, o.erode, o.erode_cross) * M
                sad2 = _block_sum(d2, rows, cols)
                matched |= todo & (sad2 <= lim)
        return matched


def phase_references(full, mode):
    """The reference reduced from one pixel right, one down and both (the
    frame's last column or row repeated where the reduction needs one
    more)."""
    f = np.concatenate([full, full[:, -1:]], axis=1)
    f = np.concatenate([f, f[-1:]], axis=0)
    h, w = full.shape
    return [half_scale(f[dy : dy + h, dx : dx + w], mode) for dy, dx in ((0, 1), (1, 0), (1, 1))]


def library_phase_references(full):
    """The library's phases: the mean of each 2 x 2 started one pixel right,
    one down and both, of the pixels the mean image reads (rows below 2 x
    (H / 2), columns below W rounded down to 16), the last of those rows and
    columns repeated where a phase needs one more."""
    h, w = full.shape
    f = full[: h // 2 * 2, : w // 16 * 16]
    f = np.concatenate([f, f[:, -1:]], axis=1)
    f = np.concatenate([f, f[-1:]], axis=0)
    h2, w2 = f.shape[0] - 1, f.shape[1] - 1
    return [half_scale(f[dy : dy + h2, dx : dx + w2], "mean") for dy, dx in ((0, 1), (1, 0), (1, 1))]


def _projection_axis(c, r, g):
    """The displacement in pixels (-2g .. 2g) that best aligns the current
    image's projection c with the reference's r, interpolated half way
    between samples at odd pixels: the least sum over the samples g + 1 ..
    n - g - 2 of |2 c(j) - r(j + floor(D / 2)) - r(j + ceil(D / 2))|, tried
    in the order 0, -1, 1, -2, 2, ... (the first of equal sums)."""
    n = len(c)
    lo, hi = g + 1, n - g - 2
    if hi < lo:
        return 0
    j = np.arange(lo, hi + 1)
    best, at = None, 0
    for k in range(0, 2 * g + 1):
        for dd in ((0,) if k == 0 else (-k, k)):
            s = int(np.abs(2 * c[j] - r[j + dd // 2] - r[j - ((-dd) // 2)]).sum())
            if best is None or s < best:
                best, at = s, dd
    return at


def projection_displacement(cur, ref, g):
    """The global displacement (dy, dx) in pixels of the library: each axis
    from the images' row and column sums (_projection_axis)."""
    c, r = cur.astype(np.int64), ref.astype(np.int64)
    return _projection_axis(c.sum(1), r.sum(1), g), _projection_axis(c.sum(0), r.sum(0), g)


def half_sample_references(ref):
    """The reference interpolated half a sample right, down and both (the
    last column or row, which has no neighbour, repeated)."""
    a = ref.astype(np.int32)
    right = np.concatenate([a[:, 1:], a[:, -1:]], axis=1)
    down = np.concatenate([a[1:], a[-1:]], axis=0)
    diag = np.concatenate([right[1:], right[-1:]], axis=0)
    return [
        ((a + right + 1) >> 1).astype(np.uint8),
        ((a + down + 1) >> 1).astype(np.uint8),
        ((a + right + down + diag + 2) >> 2).astype(np.uint8),
    ]


def envelope(img, r):
    """The least and the greatest sample within +-r of every sample (the
    neighbourhood clipped at the image's edges)."""
    a = img.astype(np.int32)
    lo, hi = a.copy(), a.copy()
    h, w = a.shape
    for dy in range(-r, r + 1):
        for dx in range(-r, r + 1):
            ys0, ys1 = max(0, dy), min(h, h + dy)
            xs0, xs1 = max(0, dx), min(w, w + dx)
            src = a[ys0:ys1, xs0:xs1]
            yd0, xd0 = ys0 - dy, xs0 - dx
            sl = (slice(yd0, yd0 + src.shape[0]), slice(xd0, xd0 + src.shape[1]))
            lo[sl] = np.minimum(lo[sl], src)
            hi[sl] = np.maximum(hi[sl], src)
    return lo, hi


def light_shift(block_sum, position_sum, n):
    """The library's light shift: the rounded mean difference, bounded."""
    up = position_sum >= block_sum
    diff = np.abs(position_sum - block_sum)
    mean = (2 * diff + n) // (2 * n)
    bounded = np.minimum(mean, LIGHT_SHIFT_MAX)
    return np.where(up, bounded, -bounded)


def global_displacement(cur, ref, g):
    """The displacement (dy, dx) within +-g samples at which the reference,
    moved, differs least from the current image (the sum of absolute
    differences over the interior, every 2nd sample of every 2nd row)."""
    h, w = cur.shape
    c = cur[g : h - g : 2, g : w - g : 2].astype(np.int32)
    best, at = None, (0, 0)
    for dy in range(-g, g + 1):
        for dx in range(-g, g + 1):
            r = ref[g + dy : h - g + dy : 2, g + dx : w - g + dx : 2].astype(np.int32)
            s = int(np.abs(c - r).sum())
            if best is None or s < best or (s == best and abs(dy) + abs(dx) < sum(map(abs, at))):
                best, at = s, (dy, dx)
    return at


def _zero_sums(cur, ref, rows, cols):
    bh, bw = rows * 8, cols * 8
    return _block_sum(np.abs(cur[:bh, :bw].astype(np.int32) - ref[:bh, :bw]), rows, cols)


def _largest_group(fail):
    """Blocks in the largest 8-connected group of failing blocks."""
    rows, cols = fail.shape
    seen = np.zeros_like(fail)
    best = 0
    for i in range(rows):
        for j in range(cols):
            if not fail[i, j] or seen[i, j]:
                continue
            stack, size = [(i, j)], 0
            seen[i, j] = True
            while stack:
                a, b = stack.pop()
                size += 1
                for da in (-1, 0, 1):
                    for db in (-1, 0, 1):
                        y, x = a + da, b + db
                        if 0 <= y < rows and 0 <= x < cols and fail[y, x] and not seen[y, x]:
                            seen[y, x] = True
                            stack.append((y, x))
            best = max(best, size)
    return best


def run(frames, ticks, o, record=None):
    """Raw motion per frame (None where no evaluation happens) and the
    failing-block count per evaluation. frames: iterable of luma frames;
    ticks: their times in 100-ns ticks; record, when given, counts each
    block's failing evaluations."""
    interval = o.interval_ms * 10_000
    step = o.step_ms * 10_000
    halves, times = [], []
    raw, counts = [], []
    test = None
    extra = None
    calm = None
    fulls = []
    for f, t in zip(frames, ticks):
        hs = half_scale(f, o.half)
        halves.append(hs)
        fulls.append(f)
        times.append(t)
        if test is None:
            test = BlockTest(hs.shape[0], hs.shape[1], o)
            extra = np.zeros((test.rows, test.cols), np.int32)
            calm = np.zeros((test.rows, test.cols), np.int32)
        refs = []
        for k in range(0, o.extra_refs + 1):
            r = t - interval - k * step
            idx = _covering(times, r)
            if idx is None:
                break
            if not refs or halves[idx] is not refs[-1]:
                refs.append(halves[idx])
                if k == 0:
                    ref_full = fulls[idx]
        # Keep what the history would: the frame that covers the oldest
        # reference time and everything after it.
        oldest = t - interval - o.extra_refs * step
        while len(times) > 1 and times[1] <= oldest:
            times.pop(0)
            halves.pop(0)
            fulls.pop(0)
        if refs and o.previous and len(halves) >= 2 and halves[-2] is not refs[0]:
            refs.append(halves[-2])
        if not refs:
            raw.append(None)
            counts.append(0)
            continue
        base = np.full((test.rows, test.cols), min(o.threshold, THRESHOLD_CAP), np.int32)
        limits = np.minimum(base + extra, THRESHOLD_CAP)
        if o.adapt_q:
            z = _zero_sums(hs, refs[0], test.rows, test.cols)
            noise16 = int(np.quantile(z * 16 // 64, o.adapt_q / 16.0, method="lower"))
            limits = limits + min(noise16 * o.adapt_gain // 256, o.adapt_max)
        if o.phases:
            phase_refs = library_phase_references(ref_full) if o.library else phase_references(ref_full, o.half)
        else:
            phase_refs = ()
        if o.library:
            tested = np.ones((test.rows, test.cols), bool)
            for i, j in o.ignored:
                tested[i, j] = False
            fail = test.library_failing(hs, refs[0], limits, phase_refs, tested)
        else:
            fail = test.failing(hs, refs, limits, phase_refs)
            if o.robust_share and 16 * int(fail.sum()) >= o.robust_share * fail.size:
                fail = test.robust.failing(hs, refs, limits, phase_refs)
        for i, j in o.ignored:
            fail[i, j] = False
        if record is not None:
            for i, j in zip(*np.nonzero(fail)):
                record[(int(i), int(j))] = record.get((int(i), int(j)), 0) + 1
        n = _largest_group(fail) if o.group else int(fail.sum())
        m = n >= o.min_blocks
        if o.learn_up:
            extra = np.where(fail, np.minimum(extra + o.learn_up, THRESHOLD_CAP), extra)
            calm = np.where(fail, 0, calm + 1)
            drop = calm >= o.learn_down
            extra = np.where(drop, np.maximum(extra - 1, 0), extra)
            calm = np.where(drop, 0, calm)
        raw.append(bool(m))
        counts.append(int(fail.sum()))
    return raw, counts


def calibrate(frames, ticks, o, most=1):
    """The blocks that fail in more than `most` evaluations of empty footage:
    what `kest-motion calibrate` would mark as ignored."""
    counts = {}
    run(frames, ticks, o, record=counts)
    return frozenset(b for b, n in counts.items() if n > most)


def _covering(times, r):
    """The newest stored frame at or before r."""
    for i in range(len(times) - 1, -1, -1):
        if times[i] <= r:
            return i
    return None

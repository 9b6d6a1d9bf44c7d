// The tolerant policy's tests of one block (block_match_tolerant.h).
#include "block_match_tolerant.h"

#include <string.h>

#include "block_grid.h"

static const uint32_t kWindowRadiusMax = VP_RADIUS_MAX;

// (w + 2 x 39) x (h + 2 x 39) samples: the window of one image around a block
// at the largest radius.
uint64_t KestWindowBytes(const BlockGrid& g)
{
    uint64_t bytes;
    if (g.Empty() || !KestSizeMul((uint64_t)g.w + 2 * kWindowRadiusMax,
                                  (uint64_t)g.h + 2 * kWindowRadiusMax, &bytes))
        return 0;
    return bytes;
}

uint64_t KestProjectionBytes(const BlockGrid& g)
{
    uint64_t bytes;
    if (g.Empty() || !KestSizeMul(2 * ((uint64_t)g.fw + g.fh), sizeof(uint64_t), &bytes))
        return 0;
    return bytes;
}

uint64_t KestPendingBytes(const BlockGrid& g)
{
    return g.Empty() ? 0 : (g.Blocks() + 7) / 8;
}

static uint64_t Distance(uint64_t a, uint64_t b)
{
    return a > b ? a - b : b - a;
}

int32_t KestAxisDisplacement(const uint64_t* c, const uint64_t* r, uint32_t n, uint32_t g)
{
    if ((uint64_t)n < 2 * (uint64_t)g + 3)
        return 0;
    const uint32_t first = g + 1, last = n - g - 2;
    uint64_t best = 0;
    int32_t at = 0;
    for (int32_t step = 0; step <= 2 * (int32_t)g; ++step) {
        for (int32_t sign = -1; sign <= 1; sign += 2) {
            const int32_t d = sign * step;
            if (step == 0 && sign > 0)
                break;
            const int32_t low = KestFloorHalf(d), high = d - low;
            uint64_t sum = 0;
            for (uint32_t j = first; j <= last; ++j)
                sum += Distance(2 * c[j], r[(int64_t)j + low] + r[(int64_t)j + high]);
            if (step == 0 || sum < best) {
                best = sum;
                at = d;
            }
        }
    }
    return at;
}

TolerantTests::TolerantTests(const BlockMatchKernels& kernels, const BlockMatchInput& input,
                             const BlockMatchPolicy& p)
    : k(kernels), in(input), policy(p),
      floor(p.noiseFloor > kNoiseFloorMax ? kNoiseFloorMax : p.noiseFloor)
{
}

bool TolerantTests::HasPhases() const
{
    return policy.halfPixel && in.referenceLuma && in.workspace && in.workspace->window;
}

// Both images' projections, then each axis: once an evaluation, at the first
// block that asks. Without room for the projections there is none (0, 0).
void TolerantTests::EstimateGlobal()
{
    estimated = true;
    const BlockGrid& g = in.grid;
    if (!policy.globalShift || !in.workspace || !in.workspace->projections)
        return;
    const uint32_t shift =
        policy.globalShift > kGlobalShiftMax ? kGlobalShiftMax : policy.globalShift;
    uint64_t* curRows = in.workspace->projections;
    uint64_t* curColumns = curRows + g.fh;
    uint64_t* refRows = curColumns + g.fw;
    uint64_t* refColumns = refRows + g.fh;
    k.projections(in.current, in.currentStride, g.fw, g.fh, curRows, curColumns);
    k.projections(in.reference, in.referenceStride, g.fw, g.fh, refRows, refColumns);
    dy = KestAxisDisplacement(curRows, refRows, g.fh, shift);
    dx = KestAxisDisplacement(curColumns, refColumns, g.fw, shift);
}

// The phase's samples over the part of the frame that the rectangle of
// width x height samples at (x, y) covers, in the workspace's window: made
// from the luma where the mean reads pixels (the samples it leaves out read
// as 0, as the mean image's). The mean image itself is the reference.
TolerantTests::View TolerantTests::ImageAround(Phase phase, int64_t x, int64_t y, uint32_t width,
                                               uint32_t height)
{
    if (phase.py == 0 && phase.px == 0)
        return View{in.reference, in.referenceStride, 0, 0};
    const BlockGrid& g = in.grid;
    const int64_t left = x < 0 ? 0 : x, top = y < 0 ? 0 : y;
    const int64_t right = x + width > g.fw ? g.fw : x + width;
    const int64_t bottom = y + height > g.fh ? g.fh : y + height;
    uint8_t* window = in.workspace->window;
    if (right <= left || bottom <= top)
        return View{window, 1, left, top}; // nothing of it lies in the frame
    const int64_t reduced = g.fw & ~7u, made = right < reduced ? right : reduced;
    const uint64_t stride = (uint64_t)(right - left);
    const uint32_t rows = (uint32_t)(bottom - top);
    if (made > left)
        k.meanSamples(in.referenceLuma + (uint64_t)(2 * top + phase.py) * in.referenceLumaStride +
                          (uint64_t)(2 * left + phase.px),
                      in.referenceLumaStride, window, stride, (uint32_t)(made - left), rows);
    const int64_t from = made > left ? made : left;
    for (uint32_t r = 0; from < right && r < rows; ++r)
        memset(window + r * stride + (from - left), 0, (size_t)(right - from));
    return View{window, stride, left, top};
}

// Cheapest first: the floor at zero displacement only where the plain sum
// leaves it a chance, then the global displacement's own position, then the
// light shift at zero displacement, which needs the sides' sums.
bool TolerantTests::QuickMatch(uint32_t i, uint32_t j, uint16_t entry, uint64_t zeroSum)
{
    const SensitivityEntry e = KestSensitivityOf(entry);
    const BlockGrid& g = in.grid;
    const int64_t x0 = g.X0(j), y0 = g.Y0(i);
    const uint8_t* cur = in.current + (uint64_t)y0 * in.currentStride + (uint64_t)x0;
    const uint8_t* ref = in.reference + (uint64_t)y0 * in.referenceStride + (uint64_t)x0;
    const uint64_t limit = e.MatchLimit(g);
    if (WithinLimit(cur, ref, in.referenceStride, g.w, g.h, 0, zeroSum, limit,
                    Differences::kFloored))
        return true;
    if (policy.globalShift && GlobalMatch(i, j, e))
        return true;
    if (!policy.lightTolerant)
        return false;
    const RectSums sums = k.rectSums(cur, in.currentStride, ref, in.referenceStride, g.w, g.h, 0);
    const int32_t shift = KestLightShift(sums.currentSum, sums.referenceSum, (uint64_t)g.w * g.h);
    return shift != 0 && WithinLimit(cur, ref, in.referenceStride, g.w, g.h, shift, zeroSum, limit,
                                     Differences::kFloored);
}

// The position the global displacement gives the block, on the image of the
// phase it falls on.
bool TolerantTests::GlobalMatch(uint32_t i, uint32_t j, const SensitivityEntry& e)
{
    if (!estimated)
        EstimateGlobal();
    if (dy == 0 && dx == 0)
        return false;
    const Phase own = HasPhases() ? Phase{(uint32_t)dy & 1u, (uint32_t)dx & 1u} : Phase{0, 0};
    const int64_t x = (int64_t)in.grid.X0(j) + KestFloorHalf(dx - (int32_t)own.px);
    const int64_t y = (int64_t)in.grid.Y0(i) + KestFloorHalf(dy - (int32_t)own.py);
    const View view = ImageAround(own, x, y, in.grid.w, in.grid.h);
    return MatchesAt(view, i, j, e, x, y, Differences::kFloored);
}

bool TolerantTests::Matches(uint32_t i, uint32_t j, uint16_t entry, Differences differences)
{
    static const Phase kPhases[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    const SensitivityEntry e = KestSensitivityOf(entry);
    for (uint32_t p = 0; p < Phases(); ++p)
        if (SearchWindow(i, j, e, kPhases[p], 0, 0, differences))
            return true;
    if (!policy.globalShift)
        return false;
    if (!estimated)
        EstimateGlobal();
    if (dy == 0 && dx == 0)
        return false;
    for (uint32_t p = 0; p < Phases(); ++p) {
        const Phase phase = kPhases[p];
        if (SearchWindow(i, j, e, phase, KestFloorHalf(dy - (int32_t)phase.py),
                         KestFloorHalf(dx - (int32_t)phase.px), differences))
            return true;
    }
    return false;
}

// Every position of the window of the entry's radius around (cy, cx) from
// the block's own position, in the image of the phase.
bool TolerantTests::SearchWindow(uint32_t i, uint32_t j, const SensitivityEntry& e, Phase phase,
                                 int64_t cy, int64_t cx, Differences differences)
{
    const BlockGrid& g = in.grid;
    const int64_t radius = e.radius;
    const int64_t x0 = (int64_t)g.X0(j) + cx, y0 = (int64_t)g.Y0(i) + cy;
    const View view = ImageAround(phase, x0 - radius, y0 - radius, g.w + 2 * (uint32_t)radius,
                                  g.h + 2 * (uint32_t)radius);
    // The window's own position first: where the differences are specks, it
    // is the one that matches.
    if (MatchesAt(view, i, j, e, x0, y0, differences))
        return true;
    for (int64_t y = y0 - radius; y <= y0 + radius; ++y)
        for (int64_t x = x0 - radius; x <= x0 + radius; ++x)
            if ((x != x0 || y != y0) && MatchesAt(view, i, j, e, x, y, differences))
                return true;
    return false;
}

// The block at position (x, y) of the view's image, on the part of it that
// lies in the frame: as the edge-aware rule admits it, plain, then with the
// given differences, then with them after the light shift.
bool TolerantTests::MatchesAt(const View& view, uint32_t i, uint32_t j, const SensitivityEntry& e,
                              int64_t x, int64_t y, Differences differences) const
{
    const BlockGrid& g = in.grid;
    const int64_t m0 = x < 0 ? -x : 0, k0 = y < 0 ? -y : 0;
    const int64_t m1 = x + g.w > g.fw ? g.fw - x : g.w, k1 = y + g.h > g.fh ? g.fh - y : g.h;
    if (m1 <= m0 || k1 <= k0)
        return false;
    const bool inside = m0 == 0 && k0 == 0 && m1 == g.w && k1 == g.h;
    if (!inside && !policy.edgeAware)
        return false;
    const uint32_t width = (uint32_t)(m1 - m0), height = (uint32_t)(k1 - k0);
    const uint64_t n = (uint64_t)width * height;
    if (!KestOverlapLargeEnough(n, g))
        return false;
    const uint8_t* cur = in.current + ((uint64_t)g.Y0(i) + (uint64_t)k0) * in.currentStride +
                         (uint64_t)g.X0(j) + (uint64_t)m0;
    const uint8_t* ref = view.At(x + m0, y + k0);
    const uint64_t limit = (uint64_t)e.threshold * n;
    // A whole block's plain sum in the kernel of the zero-displacement sums;
    // the side sums, for the light shift, only where they are needed.
    RectSums plain = {0, 0, 0};
    if (inside)
        k.zeroSums(cur, in.currentStride, ref, view.stride, g.w, g.h, 1, &plain.sad);
    else
        plain = k.rectSums(cur, in.currentStride, ref, view.stride, width, height, 0);
    if (plain.sad <= limit ||
        WithinLimit(cur, ref, view.stride, width, height, 0, plain.sad, limit, differences))
        return true;
    if (!policy.lightTolerant)
        return false;
    if (inside)
        plain = k.rectSums(cur, in.currentStride, ref, view.stride, width, height, 0);
    const int32_t shift = KestLightShift(plain.currentSum, plain.referenceSum, n);
    return shift != 0 &&
           WithinLimit(cur, ref, view.stride, width, height, shift, plain.sad, limit, differences);
}

// A floored difference is at least the plain one less |shift| + floor, so a
// plain sum over the limit by more than n (|shift| + floor) stays over it
// floored: most positions of a block that moved end without the second pass.
// Eroded differences have no such bound.
bool TolerantTests::WithinLimit(const uint8_t* cur, const uint8_t* ref, uint64_t refStride,
                                uint32_t width, uint32_t height, int32_t shift, uint64_t plainSad,
                                uint64_t limit, Differences differences) const
{
    if (differences == Differences::kEroded)
        return k.erodedSad(cur, in.currentStride, ref, refStride, width, height, shift, floor) <=
               limit;
    if (shift == 0 && floor == 0)
        return false; // the plain sum, tested already
    const uint64_t n = (uint64_t)width * height;
    const uint64_t slack = n * ((uint64_t)(shift < 0 ? -shift : shift) + floor);
    if (plainSad > limit + slack)
        return false;
    return k.flooredSad(cur, in.currentStride, ref, refStride, width, height, shift, floor) <=
           limit;
}

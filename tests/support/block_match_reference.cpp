// The block match in plain scalar code, the reference for every kernel: each
// step as the test defines it, with no shortcut.
#include "block_match_oracles.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

// Decides in plain loops whether each tested block of the current image has a close enough
// counterpart in the reference image. KestBlockMatchReferenceWith resets the result, then hands a
// tolerant policy to ReferenceTolerant or walks the blocks itself, with ScalarTolerantMatch as the
// second chance where the policy gives one. That walk copies a block into in.blockScratch before
// any search, because ScalarPositionSum and ScalarPartSum read it there; TolerantReference reads
// the current image directly. Blocks without a match go to NoteFailure, whose running count can
// end either walk early.
static uint64_t ScalarPositionSum(const uint8_t* scratch, uint32_t w, uint32_t h,
                                  const uint8_t* reference, size_t stride, int64_t x, int64_t y)
{
    uint64_t sum = 0;
    for (uint32_t k = 0; k < h; ++k) {
        // Nothing is checked against the frame here. The caller must place the whole block inside
        // it, since a negative x or y would wrap in the casts.
        const uint8_t* row = reference + (size_t)(y + k) * stride + (size_t)x;
        for (uint32_t m = 0; m < w; ++m) {
            int32_t d = (int32_t)scratch[(size_t)k * w + m] - (int32_t)row[m];
            sum += (uint64_t)(d < 0 ? -d : d);
        }
    }
    return sum;
}

// Rows are packed w bytes apart in the copy, whatever the source stride, and its readers index it
// as k * w + m.
static void ScalarCopyBlock(const uint8_t* src, size_t stride, uint8_t* dst, uint32_t w, uint32_t h)
{
    for (uint32_t k = 0; k < h; ++k)
        for (uint32_t m = 0; m < w; ++m)
            dst[(size_t)k * w + m] = src[(size_t)k * stride + m];
}

// Sum over the samples of the block at (x, y) of the reference that lie
// inside the frame, of |current + shift - reference|, with the number of them.
struct PartSum {
    uint64_t sad = 0;
    uint64_t samples = 0;
    // Both sums are taken before any shift is applied, so they are the same for every shift and
    // can be used to derive one.
    uint64_t currentSum = 0;
    uint64_t referenceSum = 0;
};

static PartSum ScalarPartSum(const BlockMatchInput& in, int64_t x, int64_t y, int32_t shift)
{
    const BlockGrid& g = in.grid;
    PartSum p;
    for (int64_t k = 0; k < g.h; ++k) {
        for (int64_t m = 0; m < g.w; ++m) {
            const int64_t rx = x + m, ry = y + k;
            // Samples outside the frame are left out of all four totals, so a block wholly outside
            // returns zero samples.
            if (rx < 0 || ry < 0 || rx >= g.fw || ry >= g.fh)
                continue;
            const int32_t c = in.blockScratch[k * g.w + m];
            const int32_t r = in.reference[(size_t)ry * in.referenceStride + (size_t)rx];
            // The shifted value is not clamped to the byte range: 250 with a shift of 10 against
            // 255 differs by 5, not by 0.
            const int32_t d = c + shift - r;
            p.sad += (uint64_t)(d < 0 ? -d : d);
            p.currentSum += (uint64_t)c;
            p.referenceSum += (uint64_t)r;
            ++p.samples;
        }
    }
    return p;
}

// Whether the block matches at (x, y), whole or (edge-aware) in part, plain
// or (light-tolerant) after the light shift.
static bool ScalarMatchesAt(const BlockMatchInput& in, const SensitivityEntry& e, int64_t x,
                            int64_t y, bool lightTolerant)
{
    PartSum plain = ScalarPartSum(in, x, y, 0);
    if (!KestOverlapLargeEnough(plain.samples, in.grid))
        return false;
    // The limit scales with the overlap, so a part is held to the same mean difference as a whole
    // block: threshold 5 over 32 samples allows a sum of 160, inclusive.
    if (plain.sad <= (uint64_t)e.threshold * plain.samples)
        return true;
    if (!lightTolerant)
        return false;
    // The shift comes from the overlap at this very position, so each position is tried with its
    // own. The limit stays the one of the plain test.
    const int32_t shift = KestLightShift(plain.currentSum, plain.referenceSum, plain.samples);
    return ScalarPartSum(in, x, y, shift).sad <= (uint64_t)e.threshold * plain.samples;
}

// The second chance of a block the contract's search failed: every position
// of its window, clipped (the whole block inside the frame) or, edge-aware,
// not; plain or shifted.
static bool ScalarTolerantMatch(const BlockMatchInput& in, const SensitivityEntry& e, int64_t x0,
                                int64_t y0, const BlockMatchPolicy& policy)
{
    const BlockGrid& g = in.grid;
    const int64_t radius = e.radius;
    for (int64_t dy = -radius; dy <= radius; ++dy) {
        for (int64_t dx = -radius; dx <= radius; ++dx) {
            const int64_t x = x0 + dx, y = y0 + dy;
            const bool inside = y >= 0 && y <= g.fh - g.h && x >= 0 && x <= g.fw - g.w;
            // With edgeAware a position across the border goes on, and ScalarMatchesAt refuses it
            // if too little of the block overlaps the frame.
            if (!inside && !policy.edgeAware)
                continue;
            if (ScalarMatchesAt(in, e, x, y, policy.lightTolerant))
                return true;
        }
    }
    return false;
}

// Adds one failed block to the bitmap, the bounding box and the count. It must be called once per
// block, as failing counts calls, and on a result that was reset beforehand.
static void NoteFailure(uint32_t i, uint32_t j, uint64_t index, BlockMatchResult* r)
{
    // The bitmap is optional and holds the lowest index in the lowest bit: index 10 sets bit 2 of
    // byte 1.
    if (r->failedBits)
        r->failedBits[index / 8] |= (uint8_t)(1u << (index % 8));
    // The first failure sets all four bounds, so the minimum and maximum below never mix in a
    // value from before it.
    if (r->failing == 0) {
        r->firstColumn = r->lastColumn = j;
        r->firstRow = r->lastRow = i;
    }
    r->firstColumn = j < r->firstColumn ? j : r->firstColumn;
    r->lastColumn = j > r->lastColumn ? j : r->lastColumn;
    r->firstRow = i < r->firstRow ? i : r->firstRow;
    r->lastRow = i > r->lastRow ? i : r->lastRow;
    ++r->failing;
}

// ---- The tolerant policy, by its definition (block_match_tolerant.h) ----

namespace {

// Keeps references to the input and the policy, so it must not outlive either. The displacement is
// settled in the constructor; after that the tests only read, and blocks can be judged in any
// order.
struct TolerantReference {
    const BlockMatchInput& in;
    const BlockMatchPolicy& policy;
    // The half-sample images are computed from the luma, so without it only the mean image is
    // searched, even if the policy asks for halfPixel.
    bool phases;
    uint32_t floor;
    // Both displacements count half samples of the mean image, so 3 means 1.5 samples. They stay 0
    // when the policy asks for no global shift.
    int32_t dy = 0;
    int32_t dx = 0;

    TolerantReference(const BlockMatchInput& input, const BlockMatchPolicy& p)
        : in(input), policy(p), phases(p.halfPixel && input.referenceLuma),
          floor(p.noiseFloor > kNoiseFloorMax ? kNoiseFloorMax : p.noiseFloor)
    {
        if (p.globalShift)
            EstimateGlobal(p.globalShift > kGlobalShiftMax ? kGlobalShiftMax : p.globalShift);
    }

    // Sample (x, y) of the reference's image of phase (py, px): the mean
    // image for (0, 0), else the mean of the luma of the four pixels from
    // (2y + py, 2x + px), 0 where the mean image reads 0.
    int32_t ImageSample(uint32_t py, uint32_t px, int64_t x, int64_t y) const
    {
        if (py == 0 && px == 0)
            return in.reference[(size_t)y * in.referenceStride + (size_t)x];
        // Columns past the last multiple of 8 read as 0: in a frame 20 wide, those from 16 on.
        if (x >= (int64_t)(in.grid.fw & ~7u))
            return 0;
        // The luma has two pixels per sample in each direction, so sample (3, 2) of phase (1, 0)
        // starts at luma row 5, column 6.
        const uint8_t* a = in.referenceLuma + (uint64_t)(2 * y + py) * in.referenceLumaStride +
                           (uint64_t)(2 * x + px);
        const uint8_t* b = a + in.referenceLumaStride;
        // Adding 2 before the shift rounds to the nearest value, halves upwards: 10, 10, 11, 11
        // gives 44 >> 2 = 11.
        return (a[0] + a[1] + b[0] + b[1] + 2) >> 2;
    }

    // The displacement along one axis: the sums' least distance, tried from
    // 0 outwards, negative first.
    static int32_t Axis(const std::vector<uint64_t>& c, const std::vector<uint64_t>& r, int32_t g)
    {
        const int64_t n = (int64_t)c.size();
        // The sum below runs from g + 1 to n - g - 2, so 2g + 3 entries are the fewest that leave
        // a term: with g = 4 and n = 11 only j = 5. Shorter axes report no displacement.
        if (n < 2 * g + 3)
            return 0;
        int64_t best = -1;
        int32_t at = 0;
        for (int32_t step = 0; step <= 2 * g; ++step) {
            for (int32_t d : {-step, step}) {
                // Step 0 yields the same d twice, so the second is skipped.
                if (step == 0 && best >= 0)
                    continue;
                // An odd d falls between two entries and is compared with both: d = -3 gives low =
                // -2 and high = -1. For an even d the two are equal, which is why c is doubled in
                // the sum.
                const int32_t low = (int32_t)std::floor(d / 2.0),
                              high = (int32_t)std::ceil(d / 2.0);
                int64_t sum = 0;
                // The range is the same for every d, so all sums have equally many terms and can
                // be compared. It also keeps j + low and j + high inside the vector up to the
                // largest step.
                for (int64_t j = g + 1; j <= n - g - 2; ++j)
                    sum +=
                        std::llabs(2 * (int64_t)c[j] - (int64_t)r[j + low] - (int64_t)r[j + high]);
                // The strict comparison lets the earlier candidate win a tie, so the smaller
                // displacement is kept and, between -d and d, the negative one.
                if (best < 0 || sum < best) {
                    best = sum;
                    at = d;
                }
            }
        }
        return at;
    }

    void EstimateGlobal(uint32_t g)
    {
        const BlockGrid& grid = in.grid;
        std::vector<uint64_t> cRows(grid.fh), cColumns(grid.fw), rRows(grid.fh), rColumns(grid.fw);
        for (uint32_t y = 0; y < grid.fh; ++y)
            for (uint32_t x = 0; x < grid.fw; ++x) {
                const uint8_t c = in.current[(size_t)y * in.currentStride + x];
                const uint8_t r = in.reference[(size_t)y * in.referenceStride + x];
                cRows[y] += c;
                cColumns[x] += c;
                rRows[y] += r;
                rColumns[x] += r;
            }
        // Row totals change with vertical movement and column totals with horizontal, so each axis
        // is estimated alone from one pass over the frame.
        dy = Axis(cRows, rRows, (int32_t)g);
        dx = Axis(cColumns, rColumns, (int32_t)g);
    }

    static uint32_t Floored(int32_t c, int32_t r, int32_t shift, uint32_t floor)
    {
        const int32_t d = std::abs(c + shift - r);
        // Differences up to the floor count as nothing and larger ones only by their excess: with
        // a floor of 3, 5 becomes 2 and 2 becomes 0. Comparing first keeps the unsigned
        // subtraction from wrapping.
        return (uint32_t)d > floor ? (uint32_t)d - floor : 0;
    }

    int32_t Current(uint32_t i, uint32_t j, int64_t k, int64_t m) const
    {
        return in
            .current[(size_t)(in.grid.Y0(i) + k) * in.currentStride + in.grid.X0(j) + (size_t)m];
    }

    // Block (i, j) at position (x, y) of the image of phase (py, px), on the
    // part inside the frame: plain, then floored or eroded, each also after
    // the light shift.
    bool MatchesAt(uint32_t i, uint32_t j, const SensitivityEntry& e, uint32_t py, uint32_t px,
                   int64_t x, int64_t y, bool eroded) const
    {
        const BlockGrid& g = in.grid;
        const int64_t w = g.w, h = g.h;
        auto inside = [&](int64_t k, int64_t m) {
            return x + m >= 0 && y + k >= 0 && x + m < (int64_t)g.fw && y + k < (int64_t)g.fh;
        };
        uint64_t n = 0, sad = 0, cs = 0, rs = 0;
        for (int64_t k = 0; k < h; ++k)
            for (int64_t m = 0; m < w; ++m) {
                if (!inside(k, m))
                    continue;
                const int32_t c = Current(i, j, k, m), r = ImageSample(py, px, x + m, y + k);
                ++n;
                sad += (uint64_t)std::abs(c - r);
                cs += (uint64_t)c;
                rs += (uint64_t)r;
            }
        // An empty overlap has to be refused before the comparison, because its sum of 0 would
        // meet its limit of 0.
        if (n == 0 || (n < (uint64_t)(w * h) && !policy.edgeAware) || !KestOverlapLargeEnough(n, g))
            return false;
        const uint64_t limit = (uint64_t)e.threshold * n;
        if (sad <= limit)
            return true;
        auto differences = [&](int32_t shift) {
            auto d = [&](int64_t k, int64_t m) {
                return Floored(Current(i, j, k, m), ImageSample(py, px, x + m, y + k), shift,
                               floor);
            };
            uint64_t sum = 0;
            for (int64_t k = 0; k < h; ++k)
                for (int64_t m = 0; m < w; ++m) {
                    if (!inside(k, m))
                        continue;
                    uint32_t v = d(k, m);
                    // Each difference is lowered to the least among itself and its four neighbours
                    // inside both block and frame. A lone 40 among zeros vanishes, while a 3 by 3
                    // patch of 40 keeps its centre.
                    if (eroded) {
                        const int64_t nk[] = {k, k, k - 1, k + 1}, nm[] = {m - 1, m + 1, m, m};
                        for (int q = 0; q < 4; ++q)
                            if (nk[q] >= 0 && nk[q] < h && nm[q] >= 0 && nm[q] < w &&
                                inside(nk[q], nm[q]))
                                v = std::min(v, d(nk[q], nm[q]));
                    }
                    sum += v;
                }
            return sum;
        };
        if (differences(0) <= limit)
            return true;
        if (!policy.lightTolerant)
            return false;
        const int32_t shift = KestLightShift(cs, rs, n);
        // A shift of 0 would only repeat the sum that has just failed.
        return shift != 0 && differences(shift) <= limit;
    }

    // Rounds down for negative values too: -3 gives -2, where integer division would give -1.
    static int32_t FloorHalf(int32_t d) { return (int32_t)std::floor(d / 2.0); }

    // Zero displacement, and the global displacement's own position.
    bool Quick(uint32_t i, uint32_t j, const SensitivityEntry& e) const
    {
        const int64_t x0 = in.grid.X0(j), y0 = in.grid.Y0(i);
        if (MatchesAt(i, j, e, 0, 0, x0, y0, false))
            return true;
        if (dy == 0 && dx == 0)
            return false;
        // The odd half step moves into the phase and the rest into the position: dy = -3 gives py
        // = 1 and row offset -2, together -1.5 samples. Without phases the offset is rounded down
        // to -2.
        const uint32_t py = phases ? (uint32_t)(dy & 1) : 0, px = phases ? (uint32_t)(dx & 1) : 0;
        return MatchesAt(i, j, e, py, px, x0 + FloorHalf(dx - (int32_t)px),
                         y0 + FloorHalf(dy - (int32_t)py), false);
    }

    // Every position of every window of every image.
    bool Matches(uint32_t i, uint32_t j, const SensitivityEntry& e, bool eroded) const
    {
        const int64_t x0 = in.grid.X0(j), y0 = in.grid.Y0(i), radius = e.radius;
        // The two bits of p give the phase, so p = 2 is a half step down and none across. Phase
        // (0, 0), the mean image, comes first.
        for (uint32_t p = 0; p < (phases ? 4u : 1u); ++p) {
            const uint32_t py = p >> 1, px = p & 1;
            const int64_t centers[2][2] = {
                {0, 0}, {FloorHalf(dy - (int32_t)py), FloorHalf(dx - (int32_t)px)}};
            // The second window exists only with a displacement. Without one it would not simply
            // repeat the first: for py = 1 its centre would lie at FloorHalf(-1) = -1.
            for (int c = 0; c < ((dy || dx) ? 2 : 1); ++c)
                for (int64_t yy = -radius; yy <= radius; ++yy)
                    for (int64_t xx = -radius; xx <= radius; ++xx)
                        if (MatchesAt(i, j, e, py, px, x0 + centers[c][1] + xx,
                                      y0 + centers[c][0] + yy, eroded))
                            return true;
        }
        return false;
    }
};

} // namespace

static void NoteFailure(uint32_t i, uint32_t j, uint64_t index, BlockMatchResult* r);

// The suspects are decided at once without the speck switch, else once
// every block is seen.
static int32_t ReferenceTolerant(const BlockMatchInput& in, const BlockMatchPolicy& policy,
                                 BlockMatchResult* result)
{
    const BlockGrid& g = in.grid;
    // A minimum of 0 is taken as 1, otherwise a frame without failures would be reported as
    // failing.
    const uint64_t needed = policy.minFailing ? policy.minFailing : 1;
    const TolerantReference test(in, policy);
    std::vector<uint64_t> suspects;
    uint64_t tested = 0;
    for (uint64_t index = 0; index < g.Blocks(); ++index) {
        const SensitivityEntry e = KestSensitivityOf(in.sensitivityMap[index]);
        if (!e.tested)
            continue;
        ++tested;
        const uint32_t i = (uint32_t)(index / g.columns), j = (uint32_t)(index % g.columns);
        if (test.Quick(i, j, e))
            continue;
        suspects.push_back(index);
        // With a speck share the decision must wait, because whether to erode depends on the
        // number of suspects among all tested blocks.
        if (policy.speckShare || test.Matches(i, j, e, false))
            continue;
        NoteFailure(i, j, index, result);
        if (result->failing >= needed && !policy.everyBlock)
            return 1;
    }
    const uint64_t share = policy.speckShare > kSpeckShareMax ? kSpeckShareMax : policy.speckShare;
    // The share counts sixteenths of the tested blocks: with a share of 4 and 100 tested, erosion
    // starts at 25 suspects, as 16 * 25 = 4 * 100.
    const bool eroded = share && 16 * suspects.size() >= share * tested;
    // Without a speck share the suspects were already judged in the first loop, so the empty list
    // keeps them from being noted twice.
    for (uint64_t index : policy.speckShare ? suspects : std::vector<uint64_t>()) {
        const uint32_t i = (uint32_t)(index / g.columns), j = (uint32_t)(index % g.columns);
        if (test.Matches(i, j, KestSensitivityOf(in.sensitivityMap[index]), eroded))
            continue;
        NoteFailure(i, j, index, result);
        if (result->failing >= needed && !policy.everyBlock)
            return 1;
    }
    result->complete = true;
    return result->failing >= needed ? 1 : 0;
}

int32_t KestBlockMatchReference(const BlockMatchInput& in, const BlockScanProbe* probe)
{
    // Only the verdict reaches the caller; the details stay in this local result.
    BlockMatchResult result;
    return KestBlockMatchReferenceWith(in, BlockMatchPolicy(), &result, probe);
}

int32_t KestBlockMatchReferenceWith(const BlockMatchInput& in, const BlockMatchPolicy& policy,
                                    BlockMatchResult* result, const BlockScanProbe* probe)
{
    const BlockGrid& g = in.grid;
    // The reset below would lose the caller's bitmap pointer, so it is saved here and put back.
    uint8_t* bits = result->failedBits;
    *result = BlockMatchResult();
    result->failedBits = bits;
    // The byte count rounds up, so 10 blocks clear 2 bytes; the caller's buffer must hold that
    // many.
    if (bits)
        for (uint64_t b = 0; b < (g.Blocks() + 7) / 8; ++b)
            bits[b] = 0;
    const uint64_t needed = policy.minFailing ? policy.minFailing : 1;
    if (g.Empty()) {
        result->complete = true;
        return 0;
    }
    // The probe is not passed on, so under a tolerant policy it is never called.
    if (policy.Tolerant())
        return ReferenceTolerant(in, policy, result);
    const uint32_t w = g.w;
    const uint32_t h = g.h;
    const int64_t fw = g.fw;
    const int64_t fh = g.fh;
    for (uint32_t i = 0; i < g.rows; ++i) {
        for (uint32_t j = 0; j < g.columns; ++j) {
            const uint64_t index = g.IndexOf(i, j);
            const SensitivityEntry entry = KestSensitivityOf(in.sensitivityMap[index]);
            if (!entry.tested)
                continue;
            const int64_t radius = entry.radius;
            const uint64_t limit = entry.MatchLimit(g);
            // Signed 64-bit origins let x0 + dx go below zero, where the frame check can still see
            // it.
            const int64_t x0 = (int64_t)j * w;
            const int64_t y0 = (int64_t)i * h;
            ScalarCopyBlock(in.current + (size_t)y0 * in.currentStride + (size_t)x0,
                            in.currentStride, in.blockScratch, w, h);
            bool matched = false;
            for (int64_t dy = -radius; dy <= radius && !matched; ++dy) {
                for (int64_t dx = -radius; dx <= radius; ++dx) {
                    const int64_t x = x0 + dx;
                    const int64_t y = y0 + dy;
                    // Only positions with the whole block inside are admitted: a block 8 wide in a
                    // frame of 64 may start at 0 to 56.
                    if (y < 0 || y > fh - h || x < 0 || x > fw - w)
                        continue;
                    const uint64_t sum = ScalarPositionSum(in.blockScratch, w, h, in.reference,
                                                           in.referenceStride, x, y);
                    // The probe runs before the comparison, so it also sees the position that
                    // matches, and none after it.
                    if (probe)
                        probe->onPosition(probe->context, index, (uint32_t)x, (uint32_t)y, sum);
                    if (sum <= limit) {
                        matched = true;
                        break;
                    }
                }
            }
            if (!matched && (policy.edgeAware || policy.lightTolerant))
                matched = ScalarTolerantMatch(in, entry, x0, y0, policy);
            if (matched)
                continue;
            NoteFailure(i, j, index, result);
            // Enough failures settle the verdict, so the walk stops here without setting complete.
            // With everyBlock it goes on, to fill in the count, the box and the bitmap.
            if (result->failing >= needed && !policy.everyBlock)
                return 1;
        }
    }
    result->complete = true;
    return result->failing >= needed ? 1 : 0;
}

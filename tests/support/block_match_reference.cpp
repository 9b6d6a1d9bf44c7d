// The block match in plain scalar code, the reference for every kernel: each
// step as the test defines it, with no shortcut.
#include "block_match_oracles.h"

static uint64_t ScalarPositionSum(const uint8_t* scratch, uint32_t w, uint32_t h,
                                  const uint8_t* reference, size_t stride, int64_t x, int64_t y)
{
    uint64_t sum = 0;
    for (uint32_t k = 0; k < h; ++k) {
        const uint8_t* row = reference + (size_t)(y + k) * stride + (size_t)x;
        for (uint32_t m = 0; m < w; ++m) {
            int32_t d = (int32_t)scratch[(size_t)k * w + m] - (int32_t)row[m];
            sum += (uint64_t)(d < 0 ? -d : d);
        }
    }
    return sum;
}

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
            if (rx < 0 || ry < 0 || rx >= g.fw || ry >= g.fh)
                continue;
            const int32_t c = in.blockScratch[k * g.w + m];
            const int32_t r = in.reference[(size_t)ry * in.referenceStride + (size_t)rx];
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
    if (plain.sad <= (uint64_t)e.threshold * plain.samples)
        return true;
    if (!lightTolerant)
        return false;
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
            if (!inside && !policy.edgeAware)
                continue;
            if (ScalarMatchesAt(in, e, x, y, policy.lightTolerant))
                return true;
        }
    }
    return false;
}

static void NoteFailure(uint32_t i, uint32_t j, uint64_t index, BlockMatchResult* r)
{
    if (r->failedBits)
        r->failedBits[index / 8] |= (uint8_t)(1u << (index % 8));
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

int32_t KestBlockMatchReference(const BlockMatchInput& in, const BlockScanProbe* probe)
{
    BlockMatchResult result;
    return KestBlockMatchReferenceWith(in, BlockMatchPolicy(), &result, probe);
}

int32_t KestBlockMatchReferenceWith(const BlockMatchInput& in, const BlockMatchPolicy& policy,
                                    BlockMatchResult* result, const BlockScanProbe* probe)
{
    const BlockGrid& g = in.grid;
    uint8_t* bits = result->failedBits;
    *result = BlockMatchResult();
    result->failedBits = bits;
    if (bits)
        for (uint64_t b = 0; b < (g.Blocks() + 7) / 8; ++b)
            bits[b] = 0;
    const uint64_t needed = policy.minFailing ? policy.minFailing : 1;
    if (g.Empty()) {
        result->complete = true;
        return 0;
    }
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
            const int64_t x0 = (int64_t)j * w;
            const int64_t y0 = (int64_t)i * h;
            ScalarCopyBlock(in.current + (size_t)y0 * in.currentStride + (size_t)x0,
                            in.currentStride, in.blockScratch, w, h);
            bool matched = false;
            for (int64_t dy = -radius; dy <= radius && !matched; ++dy) {
                for (int64_t dx = -radius; dx <= radius; ++dx) {
                    const int64_t x = x0 + dx;
                    const int64_t y = y0 + dy;
                    if (y < 0 || y > fh - h || x < 0 || x > fw - w)
                        continue;
                    const uint64_t sum = ScalarPositionSum(in.blockScratch, w, h, in.reference,
                                                           in.referenceStride, x, y);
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
            if (result->failing >= needed && !policy.everyBlock)
                return 1;
        }
    }
    result->complete = true;
    return result->failing >= needed ? 1 : 0;
}

// The C set of the block match: a plain twin for every slot, the reference
// each other set's kernel is checked against, and the kernels of CPUs that
// have no other set. Each loads exactly the samples it uses.
#include <string.h>

#include "block_grid.h"
#include "block_match_kernels.h"

// Compares blocks of a current image with a reference by sums of absolute differences, one sample
// at a time. RowSum is the shared inner step: the zero-displacement sums and both position tests
// add it up row by row. The searches nest window rows over positions over sample rows, and stop at
// the first position within its limit. The rectangle sums work per sample instead, because they
// add a shift to the current side before subtracting. No function keeps state between calls;
// KestBlockMatchC hands them out as function pointers.
static uint64_t RowSum(const uint8_t* a, const uint8_t* b, uint32_t w)
{
    uint64_t sum = 0;
    // Taking the smaller sample from the larger keeps each term non-negative, so the cast to
    // uint64_t cannot wrap.
    for (uint32_t m = 0; m < w; ++m)
        sum += (uint64_t)(a[m] > b[m] ? a[m] - b[m] : b[m] - a[m]);
    return sum;
}

static void ZeroSums(const uint8_t* cur, size_t curStride, const uint8_t* ref, size_t refStride,
                     uint32_t w, uint32_t h, uint32_t count, uint64_t* sums)
{
    for (uint32_t n = 0; n < count; ++n) {
        // Both sides move by the same offset: with w = 16, block 3 starts at column 48 of cur and
        // of ref.
        const size_t left = (size_t)n * w;
        uint64_t sum = 0;
        for (uint32_t k = 0; k < h; ++k)
            sum += RowSum(cur + k * curStride + left, ref + k * refStride + left, w);
        sums[n] = sum;
    }
}

// Skipped entries neither end the scan nor move lastMatched, which keeps the caller's value when
// no tested block passes before the return.
static uint32_t FirstOverLimit(const uint64_t* sums, const uint16_t* entries, uint32_t count,
                               uint64_t unit, uint32_t* lastMatched)
{
    for (uint32_t k = 0; k < count; ++k) {
        if (!KestEntryTested(entries[k]))
            continue;
        // A sum equal to the limit still matches: threshold 3 and unit 64 allow 192, and 193 ends
        // the scan.
        if (sums[k] > KestSensitivityOf(entries[k]).threshold * unit)
            return k;
        *lastMatched = k;
    }
    return count;
}

// Gives up once a partial sum exceeds the limit: sums only grow, so the
// answer is the same.
static bool PositionWithinLimit(const BlockSearch& s, uint32_t x, uint32_t y)
{
    const uint8_t* ref = s.reference + (size_t)y * s.referenceStride + x;
    uint64_t sum = 0;
    for (uint32_t k = 0; k < s.h; ++k) {
        // The scratch block is packed with a stride of w, as CopyBlock writes it, while the
        // reference keeps its own stride.
        sum += RowSum(s.scratch + (size_t)k * s.w, ref + k * s.referenceStride, s.w);
        if (sum > s.limit)
            return false;
    }
    return true;
}

static bool SearchRow(const BlockSearch& s, uint32_t y)
{
    // Both ends are admitted, so xMin == xMax still tests one position.
    for (uint32_t x = s.xMin; x <= s.xMax; ++x)
        if (PositionWithinLimit(s, x, y))
            return true;
    return false;
}

// yB is ignored unless count is 2, and is searched only when yA has no match.
static bool SearchRows(const BlockSearch& s, uint32_t yA, uint32_t yB, uint32_t count)
{
    return SearchRow(s, yA) || (count == 2 && SearchRow(s, yB));
}

static bool RunPositionWithinLimit(const BlockRunSearch& s, uint32_t n, uint32_t x, uint32_t y)
{
    // Only the current side moves by n * w here; x already includes it, because RunBlockMatches
    // counts from the block's own column.
    const uint8_t* cur = s.current + (size_t)n * s.w;
    const uint8_t* ref = s.reference + (size_t)y * s.referenceStride + x;
    uint64_t sum = 0;
    for (uint32_t k = 0; k < s.h; ++k) {
        sum += RowSum(cur + k * s.currentStride, ref + k * s.referenceStride, s.w);
        if (sum > s.limits[n])
            return false;
    }
    return true;
}

static bool RunBlockMatches(const BlockRunSearch& s, uint32_t n)
{
    // The window is centred on block n: x0 = 16, w = 8, n = 2 and radius = 3 give columns 29 to
    // 35. The unsigned subtraction below relies on radius <= x0, or it would wrap.
    const uint32_t x0 = s.x0 + n * s.w;
    for (uint32_t y = s.yMin; y <= s.yMax; ++y)
        for (uint32_t x = x0 - s.radius; x <= x0 + s.radius; ++x)
            if (RunPositionWithinLimit(s, n, x, y))
                return true;
    return false;
}

static uint32_t SearchRun(const BlockRunSearch& s)
{
    uint32_t matches = 0;
    for (uint32_t n = 0; n < s.count; ++n)
        if (RunBlockMatches(s, n))
            matches |= 1u << n;
    // Blocks without a match leave their bit clear: matches in blocks 0 and 2 give 5. The count
    // limit of kRunSearchBlocks keeps the shift far below 32.
    return matches;
}

static void CopyBlock(const uint8_t* src, size_t srcStride, uint8_t* dst, uint32_t w, uint32_t h)
{
    for (uint32_t k = 0; k < h; ++k)
        memcpy(dst + (size_t)k * w, src + k * srcStride, w);
}

static RectSums RectSumsOf(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                           size_t refStride, uint32_t width, uint32_t height, int32_t shift)
{
    RectSums s = {0, 0, 0};
    for (uint32_t k = 0; k < height; ++k) {
        const uint8_t* c = cur + k * curStride;
        const uint8_t* r = ref + k * refStride;
        for (uint32_t m = 0; m < width; ++m) {
            // The shift enters the difference alone; the two sample sums stay unshifted. Signed
            // arithmetic is needed, as the result can be negative.
            const int32_t d = (int32_t)c[m] + shift - (int32_t)r[m];
            s.sad += (uint64_t)(d < 0 ? -d : d);
            s.currentSum += c[m];
            s.referenceSum += r[m];
        }
    }
    return s;
}

// With c = 100, r = 110, shift = 4 and floor = 2, the difference is -6, its magnitude 6 and the
// result 4. Testing before subtracting keeps a magnitude below the floor from wrapping.
static uint32_t FlooredDifference(uint8_t c, uint8_t r, int32_t shift, uint32_t floor)
{
    const int32_t d = (int32_t)c + shift - (int32_t)r;
    const uint32_t magnitude = (uint32_t)(d < 0 ? -d : d);
    return magnitude > floor ? magnitude - floor : 0;
}

static uint64_t FlooredSad(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                           size_t refStride, uint32_t width, uint32_t height, int32_t shift,
                           uint32_t floor)
{
    uint64_t sum = 0;
    for (uint32_t k = 0; k < height; ++k)
        for (uint32_t m = 0; m < width; ++m)
            sum += FlooredDifference(cur[k * curStride + m], ref[k * refStride + m], shift, floor);
    return sum;
}

// Each difference is taken again for every neighbour that needs it: the twin
// keeps no rows, so any rectangle fits.
static uint64_t ErodedSad(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                          size_t refStride, uint32_t width, uint32_t height, int32_t shift,
                          uint32_t floor)
{
    auto at = [&](uint32_t k, uint32_t m) {
        return FlooredDifference(cur[k * curStride + m], ref[k * refStride + m], shift, floor);
    };
    uint64_t sum = 0;
    for (uint32_t k = 0; k < height; ++k) {
        for (uint32_t m = 0; m < width; ++m) {
            // The least value over the cross survives: a 3 x 3 patch of fives amid zeros, away
            // from the edges, keeps only its centre and adds 5. Neighbours outside the rectangle
            // are skipped rather than taken as zero, so edge samples are not erased for lying at
            // the edge.
            uint32_t least = at(k, m);
            if (m > 0 && at(k, m - 1) < least)
                least = at(k, m - 1);
            if (m + 1 < width && at(k, m + 1) < least)
                least = at(k, m + 1);
            if (k > 0 && at(k - 1, m) < least)
                least = at(k - 1, m);
            if (k + 1 < height && at(k + 1, m) < least)
                least = at(k + 1, m);
            sum += least;
        }
    }
    return sum;
}

static void MeanSamples(const uint8_t* luma, size_t lumaStride, uint8_t* dst, size_t dstStride,
                        uint32_t width, uint32_t height)
{
    for (uint32_t i = 0; i < height; ++i) {
        const uint8_t* a = luma + 2 * (size_t)i * lumaStride;
        const uint8_t* b = a + lumaStride;
        for (uint32_t j = 0; j < width; ++j) {
            // The sum of four samples is at most 1020, so the rounded mean fits a byte; samples 1,
            // 2, 2, 2 give (7 + 2) >> 2 = 2.
            const uint32_t sum = (uint32_t)a[2 * j] + a[2 * j + 1] + b[2 * j] + b[2 * j + 1];
            dst[i * dstStride + j] = (uint8_t)((sum + 2) >> 2);
        }
    }
}

static void Projections(const uint8_t* image, size_t stride, uint32_t width, uint32_t height,
                        uint64_t* rows, uint64_t* columns)
{
    // Columns accumulate across all rows and must start from zero, whereas each row total is
    // written once.
    for (uint32_t j = 0; j < width; ++j)
        columns[j] = 0;
    for (uint32_t i = 0; i < height; ++i) {
        uint64_t sum = 0;
        for (uint32_t j = 0; j < width; ++j) {
            sum += image[i * stride + j];
            columns[j] += image[i * stride + j];
        }
        rows[i] = sum;
    }
}

// Sets every field, so the table may arrive uninitialised; a slot added to BlockMatchKernels needs
// its line here too.
void KestBlockMatchC(BlockMatchKernels* k)
{
    k->zeroSums = ZeroSums;
    k->firstOverLimit = FirstOverLimit;
    k->searchRows = SearchRows;
    k->copyBlock = CopyBlock;
    k->positionWithinLimit = PositionWithinLimit;
    k->rectSums = RectSumsOf;
    k->searchRun = SearchRun;
    k->flooredSad = FlooredSad;
    k->erodedSad = ErodedSad;
    k->meanSamples = MeanSamples;
    k->projections = Projections;
    k->searchRunWidth = 0; // the walk searches block by block
    k->zeroSumsOverRead = 0;
    k->searchRowsOverRead = 0;
    k->copyBlockOverRead = 0;
    k->positionOverRead = 0;
    k->searchRunOverRead = 0;
}

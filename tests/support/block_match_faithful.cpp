// The faithful kernel: the block match exactly as it is defined, in SSE2.
// Blocks in map order, each copied into blockScratch and then sought one
// position at a time in window scan order (top row first, left first), each
// sum completed before it is compared. It is the baseline the product path is
// measured and checked against, and ships in no product binary.
#include <emmintrin.h>
#include <string.h>

#include "block_match_internal.h"
#include "block_match_oracles.h"

static inline __m128i LoadLow8(const uint8_t* p)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

static inline __m128i Load16(const uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

static inline uint64_t LaneTotal(__m128i acc)
{
    const __m128i high = _mm_unpackhi_epi64(acc, acc);
    return (uint64_t)_mm_cvtsi128_si64(_mm_add_epi64(acc, high));
}

static void CopyBlock(const uint8_t* src, size_t srcStride, uint8_t* dst, uint32_t w, uint32_t h)
{
    for (uint32_t k = 0; k < h; ++k) {
        const uint8_t* from = src + (size_t)k * srcStride;
        uint8_t* to = dst + (size_t)k * w;
        uint32_t m = 0;
        for (; m + 16 <= w; m += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + m), Load16(from + m));
        if (m < w)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(to + m), LoadLow8(from + m));
    }
}

// The whole sum at one position: per row, w / 16 chunks of 16 bytes and, when
// w is an odd multiple of 8, one 8-byte chunk in the low half.
static inline uint64_t ScanPositionSum(const uint8_t* cur, uint32_t w, uint32_t h,
                                       const uint8_t* ref, size_t stride)
{
    const uint32_t wide = w & ~15u;
    __m128i acc = _mm_setzero_si128();
    for (uint32_t k = 0; k < h; ++k, cur += w, ref += stride) {
        for (uint32_t m = 0; m < wide; m += 16)
            acc = _mm_add_epi64(acc, _mm_sad_epu8(Load16(cur + m), Load16(ref + m)));
        if (w & 8)
            acc = _mm_add_epi64(acc, _mm_sad_epu8(LoadLow8(cur + wide), LoadLow8(ref + wide)));
    }
    return LaneTotal(acc);
}

// The same for blocks 8 samples wide (one 8-byte chunk per row), rows unrolled.
static inline uint64_t ScanPositionSum8(const uint8_t* cur, uint32_t h, const uint8_t* ref,
                                        size_t stride)
{
    __m128i even = _mm_setzero_si128(), odd = _mm_setzero_si128();
#pragma GCC unroll 4
    for (uint32_t k = 0; k < h; k += 2, cur += 16, ref += 2 * stride) {
        even = _mm_add_epi64(even, _mm_sad_epu8(LoadLow8(cur), LoadLow8(ref)));
        odd = _mm_add_epi64(odd, _mm_sad_epu8(LoadLow8(cur + 8), LoadLow8(ref + stride)));
    }
    return LaneTotal(_mm_add_epi64(even, odd));
}

static bool SearchBlockScanOrder8(const BlockSearch& s)
{
    for (uint32_t y = s.yMin; y <= s.yMax; ++y) {
        const uint8_t* row = s.reference + (size_t)y * s.referenceStride;
        for (uint32_t x = s.xMin; x <= s.xMax; ++x)
            if (ScanPositionSum8(s.scratch, s.h, row + x, s.referenceStride) <= s.limit)
                return true;
    }
    return false;
}

static bool SearchBlockScanOrder(const BlockSearch& s)
{
    if (s.w == 8)
        return SearchBlockScanOrder8(s);
    for (uint32_t y = s.yMin; y <= s.yMax; ++y) {
        const uint8_t* row = s.reference + (size_t)y * s.referenceStride;
        for (uint32_t x = s.xMin; x <= s.xMax; ++x)
            if (ScanPositionSum(s.scratch, s.w, s.h, row + x, s.referenceStride) <= s.limit)
                return true;
    }
    return false;
}

// Visits the blocks in map order; without blockFailed the first block
// without a match ends the walk.
static int32_t VisitBlocks(const BlockMatchInput& in, uint8_t* blockFailed)
{
    const BlockGrid& g = in.grid;
    if (g.Empty())
        return 0;
    if (blockFailed)
        memset(blockFailed, 0, (size_t)g.Blocks());
    int32_t failed = 0;
    for (uint32_t i = 0; i < g.rows; ++i) {
        for (uint32_t j = 0; j < g.columns; ++j) {
            const size_t index = (size_t)g.IndexOf(i, j);
            const uint16_t entry = in.sensitivityMap[index];
            if (!KestEntryTested(entry))
                continue;
            BlockSearch s;
            KestDescribeBlock(in, i, j, entry, &s);
            CopyBlock(in.current + (size_t)g.Y0(i) * in.currentStride + g.X0(j), in.currentStride,
                      in.blockScratch, g.w, g.h);
            if (SearchBlockScanOrder(s))
                continue;
            if (!blockFailed)
                return 1;
            blockFailed[index] = 1;
            failed = 1;
        }
    }
    return failed;
}

int32_t KestBlockMatchFaithful(const BlockMatchInput& in)
{
    return VisitBlocks(in, nullptr);
}

int32_t KestBlockMatchAllFaithful(const BlockMatchInput& in, uint8_t* blockFailed)
{
    return VisitBlocks(in, blockFailed);
}

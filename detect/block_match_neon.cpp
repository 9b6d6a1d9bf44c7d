// The NEON set of the block match (AArch64, where NEON is part of the
// architecture): every slot but firstOverLimit and searchRun. The search rows
// are the control flow of block_match_search.h over this file's leaves.
//
// AArch64 has no instruction that sums a row of absolute differences into
// one number as PSADBW does. UABD takes the differences of 16 byte pairs,
// UADALP or UABAL adds them into 16-bit lanes, and those are carried into
// 64-bit lanes before any of them could overflow, so every sum is exact for
// every block size.
#include <arm_neon.h>

#include "block_grid.h"
#include "block_match_search.h"

// Differences a 16-bit lane takes before it is carried: 256 x 255 = 65280.
static const uint32_t kLaneUnits = 256;

// Far above any sum (at most 255 x 32760 x 32760 < 2^39) and any limit; a lane
// that starts here never matches and never wraps.
static const uint64_t kNeverMatches = (uint64_t)1 << 62;

namespace {

// A running sum of absolute differences: 16-bit partial lanes, carried into
// two 64-bit lanes. units: the most differences any partial lane has taken
// since the last carry.
struct Sad {
    uint16x8_t partial;
    uint64x2_t total;
    uint32_t units;
};

static inline Sad SadZero()
{
    Sad s;
    s.partial = vdupq_n_u16(0);
    s.total = vdupq_n_u64(0);
    s.units = 0;
    return s;
}

// Partial lanes 0-3 go to total lane 0, lanes 4-7 to lane 1: a 16-byte row
// that holds two 8-sample blocks keeps their sums apart.
static inline void Carry(Sad& s)
{
    s.total = vpadalq_u32(s.total, vpaddlq_u16(s.partial));
    s.partial = vdupq_n_u16(0);
    s.units = 0;
}

// 16 differences, two to each partial lane.
static inline void Add16(Sad& s, uint8x16_t a, uint8x16_t b)
{
    if (s.units + 2 > kLaneUnits)
        Carry(s);
    s.partial = vpadalq_u8(s.partial, vabdq_u8(a, b));
    s.units += 2;
}

// 8 differences, one to each partial lane.
static inline void Add8(Sad& s, uint8x8_t a, uint8x8_t b)
{
    if (s.units + 1 > kLaneUnits)
        Carry(s);
    s.partial = vabal_u8(s.partial, a, b);
    s.units += 1;
}

static inline uint64_t Total(Sad& s)
{
    Carry(s);
    return vaddvq_u64(s.total);
}

// 16-byte chunks and a final 8-byte chunk when w is an odd multiple of 8:
// exactly the w samples of each row.
static inline void AddRow(Sad& s, const uint8_t* a, const uint8_t* b, uint32_t w)
{
    uint32_t m = 0;
    for (; m + 16 <= w; m += 16)
        Add16(s, vld1q_u8(a + m), vld1q_u8(b + m));
    if (m < w)
        Add8(s, vld1_u8(a + m), vld1_u8(b + m));
}

// Two rows of 8 samples in one register.
static inline uint8x16_t LoadTwoRows8(const uint8_t* first, const uint8_t* second)
{
    return vcombine_u8(vld1_u8(first), vld1_u8(second));
}

static void CopyBlock(const uint8_t* src, size_t srcStride, uint8_t* dst, uint32_t w, uint32_t h)
{
    for (uint32_t k = 0; k < h; ++k) {
        const uint8_t* from = src + (size_t)k * srcStride;
        uint8_t* to = dst + (size_t)k * w;
        uint32_t m = 0;
        for (; m + 16 <= w; m += 16)
            vst1q_u8(to + m, vld1q_u8(from + m));
        if (m < w)
            vst1_u8(to + m, vld1_u8(from + m));
    }
}

// One position, four rows at a step (KestPositionRows). Loads exactly the
// samples of the position; blocks 8 samples wide go two rows per register
// (the current block's rows lie one after the other in blockScratch).
struct Position {
    const BlockSearch& s;
    const uint8_t* cur;
    const uint8_t* ref;
    Sad acc;
    Position(const BlockSearch& search, uint32_t x, uint32_t y)
        : s(search), cur(search.scratch),
          ref(search.reference + (size_t)y * search.referenceStride + x), acc(SadZero())
    {
    }
    template <uint32_t kRows> void AddRows()
    {
        const size_t stride = s.referenceStride;
        if (s.w == 8) {
            for (uint32_t r = 0; r < kRows; r += 2, cur += 16, ref += 2 * stride)
                Add16(acc, vld1q_u8(cur), LoadTwoRows8(ref, ref + stride));
        } else {
            for (uint32_t r = 0; r < kRows; ++r, cur += s.w, ref += stride)
                AddRow(acc, cur, ref, s.w);
        }
    }
    bool Over() { return Total(acc) > s.limit; }
};

static bool PositionWithinLimit(const BlockSearch& s, uint32_t x, uint32_t y)
{
    Position position(s, x, y);
    return KestPositionRows(position, s.h);
}

// ---- The search rows: tiles of 16 neighbouring positions ----

static const uint32_t kTile16Positions = 16;

// A tile starts where at least kTileMinimum positions are admitted, and its
// loads reach the samples of its last position: at most this many columns
// past the last sample an admitted position reads, the last of its row when
// the window is clipped at the frame's right edge.
static const uint32_t kSearchRowsOverRead = kTile16Positions - kTileMinimum;
static_assert(kSearchRowsOverRead <= kHalfLumaPadding,
              "the frames' padding must cover the tiles' loads on the last row");

// The sums of positions x .. x + 15 of one window row. Lane p of the 16-bit
// partial sums (low: p < 8, high: p >= 8) holds position x + p; total[q]
// holds positions x + 2q and x + 2q + 1. units counts the samples each
// partial lane has taken since the last carry.
struct Tile16 {
    uint16x8_t low;
    uint16x8_t high;
    uint64x2_t total[8];
    uint32_t units;
};

static inline void CarryTile(Tile16& t)
{
    const uint32x4_t p0 = vmovl_u16(vget_low_u16(t.low));
    const uint32x4_t p4 = vmovl_high_u16(t.low);
    const uint32x4_t p8 = vmovl_u16(vget_low_u16(t.high));
    const uint32x4_t p12 = vmovl_high_u16(t.high);
    t.total[0] = vaddw_u32(t.total[0], vget_low_u32(p0));
    t.total[1] = vaddw_high_u32(t.total[1], p0);
    t.total[2] = vaddw_u32(t.total[2], vget_low_u32(p4));
    t.total[3] = vaddw_high_u32(t.total[3], p4);
    t.total[4] = vaddw_u32(t.total[4], vget_low_u32(p8));
    t.total[5] = vaddw_high_u32(t.total[5], p8);
    t.total[6] = vaddw_u32(t.total[6], vget_low_u32(p12));
    t.total[7] = vaddw_high_u32(t.total[7], p12);
    t.low = vdupq_n_u16(0);
    t.high = vdupq_n_u16(0);
    t.units = 0;
}

// Totals start at 0 for admitted positions and at kNeverMatches for those
// past xMax, which then never count.
static inline void StartTile(Tile16& t, uint32_t x, uint32_t xMax)
{
    t.low = vdupq_n_u16(0);
    t.high = vdupq_n_u16(0);
    t.units = 0;
    const bool full = x + kTile16Positions - 1 <= xMax;
    const uint64x2_t last = vdupq_n_u64(xMax);
    const uint64x2_t never = vdupq_n_u64(kNeverMatches);
#pragma GCC unroll 8
    for (uint32_t q = 0; q < 8; ++q) {
        const uint64_t lanes[2] = {(uint64_t)x + 2 * q, (uint64_t)x + 2 * q + 1};
        t.total[q] = full ? vdupq_n_u64(0) : vandq_u64(vcgtq_u64(vld1q_u64(lanes), last), never);
    }
}

// One row of the current block against the reference row at the tile's
// first position: each sample, broadcast to every lane, against the 16
// reference bytes from its own column on.
static inline void AddTileRow(Tile16& t, const uint8_t* cur, const uint8_t* ref, uint32_t w)
{
    for (uint32_t m = 0; m < w; m += 8) {
        if (t.units + 8 > kLaneUnits)
            CarryTile(t);
#pragma GCC unroll 8
        for (uint32_t d = 0; d < 8; ++d) {
            const uint8x16_t sample = vld1q_dup_u8(cur + m + d);
            const uint8x16_t row = vld1q_u8(ref + m + d);
            t.low = vabal_u8(t.low, vget_low_u8(row), vget_low_u8(sample));
            t.high = vabal_high_u8(t.high, row, sample);
        }
        t.units += 8;
    }
}

// True when every position of the tile exceeds the limit.
static inline bool AllOver(Tile16& t, uint64x2_t limit)
{
    CarryTile(t);
    uint64x2_t over = vcgtq_u64(t.total[0], limit);
#pragma GCC unroll 7
    for (uint32_t q = 1; q < 8; ++q)
        over = vandq_u64(over, vcgtq_u64(t.total[q], limit));
    return vminvq_u32(vreinterpretq_u32_u64(over)) == 0xFFFFFFFFu;
}

// Positions x .. x + 15 of row y (those past xMax never count), settled once
// every position exceeds the limit. kW8: blocks 8 samples wide.
template <bool kW8> struct RowTile16 {
    static const uint32_t kPositions = kTile16Positions;
    const BlockSearch& s;
    const uint8_t* cur;
    const uint8_t* ref;
    uint64x2_t limit;
    Tile16 t;
    RowTile16(const BlockSearch& search, uint32_t x, uint32_t y)
        : s(search), cur(search.scratch),
          ref(search.reference + (size_t)y * search.referenceStride + x),
          limit(vdupq_n_u64(search.limit))
    {
        StartTile(t, x, s.xMax);
    }
    template <uint32_t kRows> void AddRows()
    {
        const uint32_t w = kW8 ? 8 : s.w;
        for (uint32_t r = 0; r < kRows; ++r, cur += w, ref += s.referenceStride)
            AddTileRow(t, cur, ref, w);
    }
    bool Settled() { return AllOver(t, limit); }
};

// The NEON set's leaves for the search's control flow (block_match_search.h).
struct NeonSearch : KestOneRowTiles {
    template <bool kW8> using RowTile = RowTile16<kW8>;
    static bool CheckPosition(const BlockSearch& s, uint32_t x, uint32_t y)
    {
        return PositionWithinLimit(s, x, y);
    }
};

static bool SearchRows(const BlockSearch& s, uint32_t yA, uint32_t yB, uint32_t count)
{
    return KestSearchRows<NeonSearch>(s, yA, yB, count);
}

// ---- Zero-displacement sums ----

// The sum of one block read in place: exactly its samples.
static uint64_t ZeroDisplacementSum(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                                    size_t refStride, uint32_t w, uint32_t h)
{
    Sad acc = SadZero();
    if (w == 8) {
        for (uint32_t k = 0; k < h; k += 2, cur += 2 * curStride, ref += 2 * refStride)
            Add16(acc, LoadTwoRows8(cur, cur + curStride), LoadTwoRows8(ref, ref + refStride));
        return Total(acc);
    }
    for (uint32_t k = 0; k < h; ++k, cur += curStride, ref += refStride)
        AddRow(acc, cur, ref, w);
    return Total(acc);
}

// One 16-byte load per row covers two blocks 8 samples wide, whose sums the
// carry keeps in separate 64-bit lanes.
static void TwoBlockSums8(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                          size_t refStride, uint32_t h, uint64_t* sums)
{
    Sad acc = SadZero();
    for (uint32_t k = 0; k < h; ++k, cur += curStride, ref += refStride)
        Add16(acc, vld1q_u8(cur), vld1q_u8(ref));
    Carry(acc);
    sums[0] = vgetq_lane_u64(acc.total, 0);
    sums[1] = vgetq_lane_u64(acc.total, 1);
}

// Blocks 8 samples wide go two per 16-byte load (block_match_search.h).
static void ZeroSums(const uint8_t* cur, size_t curStride, const uint8_t* ref, size_t refStride,
                     uint32_t w, uint32_t h, uint32_t count, uint64_t* sums)
{
    KestZeroSumsByBlock<TwoBlockSums8, ZeroDisplacementSum>(cur, curStride, ref, refStride, w, h,
                                                            count, sums);
}

// ---- Sums over a rectangle ----

// Per row, the differences (at most 255 + kLightShiftMax per sample) and the
// samples go into 32-bit lanes, 16 or 8 samples a step and up to 4 x 319 per
// lane a step; the lanes are carried into 64 bits at the end of each row and
// after this many steps, long before they could overflow.
static const uint32_t kRectStepsPerCarry = 1u << 20;
static_assert((uint64_t)kRectStepsPerCarry * 4 * (255 + kLightShiftMax) <= 0xFFFFFFFFull,
              "a rectangle's 32-bit lanes must not overflow between carries");

struct RectLanes {
    uint32x4_t sad;
    uint32x4_t cur;
    uint32x4_t ref;
    uint64x2_t sadTotal;
    uint64x2_t curTotal;
    uint64x2_t refTotal;
    uint32_t steps;
};

static inline void CarryRect(RectLanes& l)
{
    l.sadTotal = vpadalq_u32(l.sadTotal, l.sad);
    l.curTotal = vpadalq_u32(l.curTotal, l.cur);
    l.refTotal = vpadalq_u32(l.refTotal, l.ref);
    l.sad = l.cur = l.ref = vdupq_n_u32(0);
    l.steps = 0;
}

// |c + shift - r| of 8 samples in 16-bit lanes, at most 255 + kLightShiftMax.
template <bool kShifted>
static inline uint16x8_t Magnitudes(uint8x8_t c, uint8x8_t r, int16x8_t shift)
{
    if (!kShifted)
        return vabdl_u8(c, r);
    const int16x8_t d = vaddq_s16(vreinterpretq_s16_u16(vsubl_u8(c, r)), shift);
    return vreinterpretq_u16_s16(vabsq_s16(d));
}

// 16 samples, then 8, with loads inside the rectangles; the last width mod 8
// samples of a row one by one.
template <bool kShifted>
static RectSums RectSumsWith(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                             size_t refStride, uint32_t width, uint32_t height, int32_t shift)
{
    const int16x8_t shift16 = vdupq_n_s16((int16_t)shift);
    RectLanes l;
    l.sad = l.cur = l.ref = vdupq_n_u32(0);
    l.sadTotal = l.curTotal = l.refTotal = vdupq_n_u64(0);
    l.steps = 0;
    RectSums tail = {0, 0, 0};
    for (uint32_t k = 0; k < height; ++k, cur += curStride, ref += refStride) {
        uint32_t m = 0;
        for (; m + 16 <= width; m += 16) {
            if (l.steps == kRectStepsPerCarry)
                CarryRect(l);
            const uint8x16_t c = vld1q_u8(cur + m), r = vld1q_u8(ref + m);
            const uint16x8_t low = Magnitudes<kShifted>(vget_low_u8(c), vget_low_u8(r), shift16);
            const uint16x8_t high = Magnitudes<kShifted>(vget_high_u8(c), vget_high_u8(r), shift16);
            l.sad = vpadalq_u16(l.sad, vaddq_u16(low, high));
            l.cur = vpadalq_u16(l.cur, vpaddlq_u8(c));
            l.ref = vpadalq_u16(l.ref, vpaddlq_u8(r));
            ++l.steps;
        }
        if (m + 8 <= width) {
            const uint8x8_t c = vld1_u8(cur + m), r = vld1_u8(ref + m);
            l.sad = vpadalq_u16(l.sad, Magnitudes<kShifted>(c, r, shift16));
            l.cur = vpadalq_u16(l.cur, vmovl_u8(c));
            l.ref = vpadalq_u16(l.ref, vmovl_u8(r));
            m += 8;
        }
        CarryRect(l);
        for (; m < width; ++m) {
            const int32_t d = (int32_t)cur[m] + shift - (int32_t)ref[m];
            tail.sad += (uint64_t)(d < 0 ? -d : d);
            tail.currentSum += cur[m];
            tail.referenceSum += ref[m];
        }
    }
    RectSums s;
    s.sad = vaddvq_u64(l.sadTotal) + tail.sad;
    s.currentSum = vaddvq_u64(l.curTotal) + tail.currentSum;
    s.referenceSum = vaddvq_u64(l.refTotal) + tail.referenceSum;
    return s;
}

static RectSums RectSumsOf(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                           size_t refStride, uint32_t width, uint32_t height, int32_t shift)
{
    return shift == 0 ? RectSumsWith<false>(cur, curStride, ref, refStride, width, height, 0)
                      : RectSumsWith<true>(cur, curStride, ref, refStride, width, height, shift);
}

// ---- The tolerant policy's sums ----

static inline uint32_t FlooredDifference(uint8_t c, uint8_t r, int32_t shift, uint32_t floor)
{
    const int32_t d = (int32_t)c + shift - (int32_t)r;
    const uint32_t magnitude = (uint32_t)(d < 0 ? -d : d);
    return magnitude > floor ? magnitude - floor : 0;
}

// max(|c + shift - r| - floor, 0) of 8 samples in 16-bit lanes (at most
// 255 + 64).
static inline uint16x8_t FlooredDifferences8(uint8x8_t c, uint8x8_t r, int16x8_t shift16,
                                             uint16x8_t floor16)
{
    const int16x8_t d = vsubq_s16(vaddq_s16(vreinterpretq_s16_u16(vmovl_u8(c)), shift16),
                                  vreinterpretq_s16_u16(vmovl_u8(r)));
    return vqsubq_u16(vreinterpretq_u16_s16(vabsq_s16(d)), floor16);
}

// Without a shift the differences stay bytes: UABD, the floor taken off with
// saturation, then into 16-bit lanes as for the plain sums; with one, 16-bit
// differences into 32-bit lanes, a row at a time.
static uint64_t FlooredSad(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                           size_t refStride, uint32_t width, uint32_t height, int32_t shift,
                           uint32_t floor)
{
    const uint8x16_t floor8 = vdupq_n_u8((uint8_t)floor);
    const uint16x8_t floor16 = vdupq_n_u16((uint16_t)floor);
    const int16x8_t shift16 = vdupq_n_s16((int16_t)shift);
    const uint32_t wide = width & ~7u;
    Sad s = SadZero();
    uint64_t tail = 0;
    uint64x2_t shifted = vdupq_n_u64(0);
    for (uint32_t k = 0; k < height; ++k, cur += curStride, ref += refStride) {
        uint32_t m = 0;
        if (shift == 0) {
            for (; m + 16 <= width; m += 16) {
                if (s.units + 2 > kLaneUnits)
                    Carry(s);
                s.partial = vpadalq_u8(
                    s.partial, vqsubq_u8(vabdq_u8(vld1q_u8(cur + m), vld1q_u8(ref + m)), floor8));
                s.units += 2;
            }
            if (m < wide) {
                if (s.units + 1 > kLaneUnits)
                    Carry(s);
                s.partial =
                    vaddw_u8(s.partial, vqsub_u8(vabd_u8(vld1_u8(cur + m), vld1_u8(ref + m)),
                                                 vget_low_u8(floor8)));
                s.units += 1;
                m += 8;
            }
        } else {
            uint32x4_t row = vdupq_n_u32(0); // at most 319 x 2 a lane a chunk
            for (; m < wide; m += 8)
                row = vpadalq_u16(
                    row, FlooredDifferences8(vld1_u8(cur + m), vld1_u8(ref + m), shift16, floor16));
            shifted = vpadalq_u32(shifted, row);
        }
        for (; m < width; ++m)
            tail += FlooredDifference(cur[m], ref[m], shift, floor);
    }
    Carry(s);
    return vaddvq_u64(s.total) + vaddvq_u64(shifted) + tail;
}

// A lane that is no neighbour: above every difference.
static const uint16_t kNoNeighbour = 0xFFFF;

// The 8 columns from m of one row of the rectangle (valid of them) as
// floored differences, the lanes past valid none; a narrow last chunk goes
// through a copy, so that nothing past the row is read.
struct ErosionStrip {
    const uint8_t* cur;
    size_t curStride;
    const uint8_t* ref;
    size_t refStride;
    uint32_t width;
    uint32_t m;
    uint32_t valid;
    int32_t shift;
    uint32_t floor;
    int16x8_t shift16;
    uint16x8_t floor16;
    uint16x8_t validLanes; // all ones in lanes below valid

    uint16x8_t Row(uint32_t k) const
    {
        const uint8_t* c = cur + k * curStride + m;
        const uint8_t* r = ref + k * refStride + m;
        if (valid == 8)
            return FlooredDifferences8(vld1_u8(c), vld1_u8(r), shift16, floor16);
        uint8_t cBytes[8] = {0}, rBytes[8] = {0};
        for (uint32_t n = 0; n < valid; ++n) {
            cBytes[n] = c[n];
            rBytes[n] = r[n];
        }
        const uint16x8_t d =
            FlooredDifferences8(vld1_u8(cBytes), vld1_u8(rBytes), shift16, floor16);
        return vbslq_u16(validLanes, d, vdupq_n_u16(kNoNeighbour));
    }

    // The least of each lane and its left and right neighbours in row k.
    uint16x8_t AcrossRow(uint16x8_t d, uint32_t k) const
    {
        const uint8_t* c = cur + k * curStride;
        const uint8_t* r = ref + k * refStride;
        const uint16_t leftOuter =
            m > 0 ? (uint16_t)FlooredDifference(c[m - 1], r[m - 1], shift, floor) : kNoNeighbour;
        const uint16_t rightOuter =
            m + 8 < width ? (uint16_t)FlooredDifference(c[m + 8], r[m + 8], shift, floor)
                          : kNoNeighbour;
        const uint16x8_t left = vextq_u16(vdupq_n_u16(leftOuter), d, 7);
        const uint16x8_t right = vextq_u16(d, vdupq_n_u16(rightOuter), 1);
        return vminq_u16(d, vminq_u16(left, right));
    }
};

// Strip by strip of 8 columns, row by row down each: the rows above and
// below held in registers, each row's differences taken once.
static uint64_t ErodedSad(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                          size_t refStride, uint32_t width, uint32_t height, int32_t shift,
                          uint32_t floor)
{
    static const uint16_t kLanes[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const uint16x8_t none = vdupq_n_u16(kNoNeighbour), lanes = vld1q_u16(kLanes);
    uint64_t total = 0;
    for (uint32_t m = 0; m < width; m += 8) {
        const uint32_t valid = width - m < 8 ? width - m : 8;
        const ErosionStrip strip = {cur,
                                    curStride,
                                    ref,
                                    refStride,
                                    width,
                                    m,
                                    valid,
                                    shift,
                                    floor,
                                    vdupq_n_s16((int16_t)shift),
                                    vdupq_n_u16((uint16_t)floor),
                                    vcltq_u16(lanes, vdupq_n_u16((uint16_t)valid))};
        uint16x8_t above = none, here = strip.Row(0);
        uint32x4_t sum = vdupq_n_u32(0); // at most 638 a lane a row
        for (uint32_t k = 0; k < height; ++k) {
            const uint16x8_t below = k + 1 < height ? strip.Row(k + 1) : none;
            const uint16x8_t least = vminq_u16(strip.AcrossRow(here, k), vminq_u16(above, below));
            sum = vpadalq_u16(sum, vandq_u16(least, strip.validLanes));
            above = here;
            here = below;
        }
        total += vaddvq_u32(sum);
    }
    return total;
}

// 16 and 8 samples a step: LD2 splits the luma of each row into the even and
// the odd pixels, the four are added in 16 bits and RSHRN gives (sum + 2) >> 2.
static void MeanSamples(const uint8_t* luma, size_t lumaStride, uint8_t* dst, size_t dstStride,
                        uint32_t width, uint32_t height)
{
    for (uint32_t i = 0; i < height; ++i, luma += 2 * lumaStride, dst += dstStride) {
        const uint8_t* a = luma;
        const uint8_t* b = luma + lumaStride;
        uint32_t j = 0;
        for (; j + 16 <= width; j += 16) {
            const uint8x16x2_t ra = vld2q_u8(a + 2 * j), rb = vld2q_u8(b + 2 * j);
            const uint16x8_t low =
                vaddq_u16(vaddl_u8(vget_low_u8(ra.val[0]), vget_low_u8(ra.val[1])),
                          vaddl_u8(vget_low_u8(rb.val[0]), vget_low_u8(rb.val[1])));
            const uint16x8_t high =
                vaddq_u16(vaddl_high_u8(ra.val[0], ra.val[1]), vaddl_high_u8(rb.val[0], rb.val[1]));
            vst1q_u8(dst + j, vcombine_u8(vrshrn_n_u16(low, 2), vrshrn_n_u16(high, 2)));
        }
        if (j + 8 <= width) {
            const uint8x8x2_t ra = vld2_u8(a + 2 * j), rb = vld2_u8(b + 2 * j);
            const uint16x8_t sums =
                vaddq_u16(vaddl_u8(ra.val[0], ra.val[1]), vaddl_u8(rb.val[0], rb.val[1]));
            vst1_u8(dst + j, vrshrn_n_u16(sums, 2));
            j += 8;
        }
        for (; j < width; ++j)
            dst[j] =
                (uint8_t)(((uint32_t)a[2 * j] + a[2 * j + 1] + b[2 * j] + b[2 * j + 1] + 2) >> 2);
    }
}

// Column sums of a strip of 16 columns gather in 16-bit lanes for at most
// 257 rows (255 x 257 < 65536), then go into the 64-bit sums.
static const uint32_t kRowsPer16BitSum = 256;

static void AddColumnStrip(const uint8_t* image, size_t stride, uint32_t height, uint64_t* columns)
{
    for (uint32_t i0 = 0; i0 < height; i0 += kRowsPer16BitSum) {
        const uint32_t end = height - i0 < kRowsPer16BitSum ? height : i0 + kRowsPer16BitSum;
        uint16x8_t low = vdupq_n_u16(0), high = vdupq_n_u16(0);
        for (uint32_t i = i0; i < end; ++i) {
            const uint8x16_t v = vld1q_u8(image + i * stride);
            low = vaddw_u8(low, vget_low_u8(v));
            high = vaddw_high_u8(high, v);
        }
        uint16_t sums[16];
        vst1q_u16(sums, low);
        vst1q_u16(sums + 8, high);
        for (uint32_t j = 0; j < 16; ++j)
            columns[j] += sums[j];
    }
}

// Each row's sum by UADDLV; the columns strip by strip of 16, the rest one at
// a time. Loads are exactly the image's samples.
static void Projections(const uint8_t* image, size_t stride, uint32_t width, uint32_t height,
                        uint64_t* rows, uint64_t* columns)
{
    for (uint32_t i = 0; i < height; ++i) {
        const uint8_t* row = image + i * stride;
        uint64_t sum = 0;
        uint32_t j = 0;
        for (; j + 16 <= width; j += 16)
            sum += vaddlvq_u8(vld1q_u8(row + j));
        if (j + 8 <= width) {
            sum += vaddlv_u8(vld1_u8(row + j));
            j += 8;
        }
        for (; j < width; ++j)
            sum += row[j];
        rows[i] = sum;
    }
    for (uint32_t j = 0; j < width; ++j)
        columns[j] = 0;
    uint32_t j = 0;
    for (; j + 16 <= width; j += 16)
        AddColumnStrip(image + j, stride, height, columns + j);
    for (; j < width; ++j)
        for (uint32_t i = 0; i < height; ++i)
            columns[j] += image[i * stride + j];
}

} // namespace

void KestBlockMatchNeon(BlockMatchKernels* k)
{
    k->zeroSums = ZeroSums;
    k->searchRows = SearchRows;
    k->copyBlock = CopyBlock;
    k->positionWithinLimit = PositionWithinLimit;
    k->rectSums = RectSumsOf;
    k->flooredSad = FlooredSad;
    k->erodedSad = ErodedSad;
    k->meanSamples = MeanSamples;
    k->projections = Projections;
    k->zeroSumsOverRead = 0;
    k->searchRowsOverRead = kSearchRowsOverRead;
    k->copyBlockOverRead = 0;
    k->positionOverRead = 0;
}

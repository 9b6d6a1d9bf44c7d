// Every slot of every kernel set against its C twin, in the manner of x264's
// checkasm: random and worst-case input (all 255 against all 0, limits at
// exact equality and one below, block widths 8, 16, 24, ..., windows of one
// column, windows clipped at the frame's edges, a window's only match just
// outside it, rows reaching the frame's last row), with every frame ending
// at an inaccessible page exactly where the slot's stated over-read ends,
// and every block buffer ending at one with nothing to spare. A slot is held
// to the test's own plain definition too, so the C twins are checked as
// well. Each test prints what it ran.
//
// Also the registry's rules: how a set's table is composed and chosen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "block_grid.h"
#include "block_match_kernels.h"
#include "guarded_buffer.h"
#include "half_luma_kernels.h"
#include "kernel_sets.h"

namespace {

uint32_t Uniform(std::mt19937& rng, uint32_t lo, uint32_t hi)
{
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
}

bool Chance(std::mt19937& rng, double p)
{
    return std::bernoulli_distribution(p)(rng);
}

// How a frame or block is filled. The constant fills give the extreme sums:
// 255 against 0 everywhere.
enum Fill { kRandom, kZeros, kFull, kRamp };

void FillBytes(uint8_t* p, size_t n, Fill fill, std::mt19937& rng)
{
    for (size_t i = 0; i < n; ++i) {
        switch (fill) {
        case kRandom:
            p[i] = static_cast<uint8_t>(rng());
            break;
        case kZeros:
            p[i] = 0;
            break;
        case kFull:
            p[i] = 255;
            break;
        case kRamp:
            p[i] = static_cast<uint8_t>(i * 7);
            break;
        }
    }
}

// Fills that make the two sides of a comparison extreme together.
void DrawFills(std::mt19937& rng, Fill* a, Fill* b)
{
    switch (Uniform(rng, 0, 5)) {
    case 0:
        *a = kFull, *b = kZeros;
        break;
    case 1:
        *a = kZeros, *b = kFull;
        break;
    case 2:
        *a = kRamp, *b = kRandom;
        break;
    default:
        *a = kRandom, *b = kRandom;
        break;
    }
}

// A half-scale frame of fw x fh samples in guarded memory. atEnd: exactly
// `tail` readable bytes follow its last sample, then an inaccessible page;
// otherwise its first sample follows one.
class GuardedFrame {
public:
    GuardedFrame(uint32_t width, uint32_t height, uint32_t rowStride, uint32_t tail, bool atEnd)
        : fw(width), fh(height), stride(rowStride),
          bytes(static_cast<uint64_t>(height - 1) * rowStride + width + tail), buffer(bytes)
    {
        data = atEnd ? buffer.end() - bytes : buffer.begin();
    }
    bool ok() const { return buffer.ok(); }
    uint8_t* Sample(uint32_t x, uint32_t y) const
    {
        return data + static_cast<size_t>(y) * stride + x;
    }
    void Fill(Fill fill, std::mt19937& rng) { FillBytes(data, bytes, fill, rng); }

    const uint32_t fw, fh, stride;

private:
    const uint64_t bytes;
    GuardedBuffer buffer;
    uint8_t* data = nullptr;
};

// n bytes that end at an inaccessible page, after a few canary bytes.
class GuardedBlock {
public:
    explicit GuardedBlock(size_t n) : size(n), buffer(n + kCanary)
    {
        data = buffer.end() - n;
        memset(data - kCanary, kCanaryByte, kCanary);
    }
    bool ok() const { return buffer.ok(); }
    uint8_t* get() const { return data; }
    bool CanaryIntact() const
    {
        for (size_t i = 1; i <= kCanary; ++i)
            if (data[-static_cast<ptrdiff_t>(i)] != kCanaryByte)
                return false;
        return true;
    }
    std::vector<uint8_t> Contents() const { return std::vector<uint8_t>(data, data + size); }

private:
    static const size_t kCanary = 32;
    static const uint8_t kCanaryByte = 0xC3;
    const size_t size;
    GuardedBuffer buffer;
    uint8_t* data = nullptr;
};

// ---- The block match's slots ----

// Block sizes in half-scale samples: widths 8, 16, 24, ..., heights multiples of 8.
uint32_t DrawBlockWidth(std::mt19937& rng)
{
    return 8 * Uniform(rng, 1, Chance(rng, 0.8) ? 8 : 32);
}

uint32_t DrawBlockHeight(std::mt19937& rng)
{
    return 8 * Uniform(rng, 1, Chance(rng, 0.8) ? 4 : 12);
}

// The sum of absolute differences of the w x h block at a (row stride
// aStride) against the one at b: the definition every sum is held to.
uint64_t SumOf(const uint8_t* a, size_t aStride, const uint8_t* b, size_t bStride, uint32_t w,
               uint32_t h)
{
    uint64_t sum = 0;
    for (uint32_t k = 0; k < h; ++k)
        for (uint32_t m = 0; m < w; ++m) {
            const int d = a[k * aStride + m] - b[k * bStride + m];
            sum += static_cast<uint64_t>(d < 0 ? -d : d);
        }
    return sum;
}

void CheckZeroSums(const BlockMatchKernels& k, const BlockMatchKernels& c, std::mt19937& rng,
                   int cases)
{
    for (int n = 0; n < cases; ++n) {
        const uint32_t w = DrawBlockWidth(rng), h = DrawBlockHeight(rng);
        // Full runs of small blocks; fewer large ones, which keeps the
        // plain sums affordable under the sanitizers.
        const uint32_t most =
            std::max<uint32_t>(1, std::min<uint32_t>(kZeroSumRun, 16384 / (w * h)));
        const uint32_t count = Chance(rng, 0.2) ? most : Uniform(rng, 1, most);
        const uint32_t fw = count * w + Uniform(rng, 0, 2) * w, fh = h + Uniform(rng, 0, 9);
        // The run ends at the frame's last sample, or starts at its first.
        const bool atEnd = Chance(rng, 0.7);
        GuardedFrame cur(fw, fh, fw + Uniform(rng, 0, 9), k.zeroSumsOverRead, atEnd);
        GuardedFrame ref(fw, fh, fw + Uniform(rng, 0, 9), k.zeroSumsOverRead, atEnd);
        ASSERT_TRUE(cur.ok() && ref.ok());
        Fill a, b;
        DrawFills(rng, &a, &b);
        cur.Fill(a, rng);
        ref.Fill(b, rng);
        const uint32_t x = atEnd ? fw - count * w : 0, y = atEnd ? fh - h : 0;
        std::vector<uint64_t> sums(count, ~0ull), twin(count, ~0ull);
        k.zeroSums(cur.Sample(x, y), cur.stride, ref.Sample(x, y), ref.stride, w, h, count,
                   sums.data());
        c.zeroSums(cur.Sample(x, y), cur.stride, ref.Sample(x, y), ref.stride, w, h, count,
                   twin.data());
        SCOPED_TRACE("w " + std::to_string(w) + " h " + std::to_string(h) + " count " +
                     std::to_string(count));
        ASSERT_EQ(sums, twin);
        // The C twin is held to the definition where it is the set checked.
        for (uint32_t b2 = 0; b2 < count && k.zeroSums == c.zeroSums; ++b2)
            ASSERT_EQ(sums[b2], SumOf(cur.Sample(x + b2 * w, y), cur.stride,
                                      ref.Sample(x + b2 * w, y), ref.stride, w, h))
                << "block " << b2;
    }
}

// The first tested block over its limit, by definition: the entry's
// threshold capped at 20, times the unit.
uint32_t FirstOverLimitOf(const std::vector<uint64_t>& sums, const std::vector<uint16_t>& entries,
                          uint64_t unit, uint32_t* lastMatched)
{
    for (uint32_t b = 0; b < sums.size(); ++b) {
        const uint32_t radius = entries[b] & 0xFF, threshold = entries[b] >> 8;
        if (radius >= 40)
            continue;
        if (sums[b] > std::min<uint64_t>(threshold, 20) * unit)
            return b;
        *lastMatched = b;
    }
    return static_cast<uint32_t>(sums.size());
}

// Stretches of 1 to 300 blocks, each array ending at an inaccessible page.
// Units of the block sizes (64 for 8 x 8 up to 65520 x 65520) and past 32
// bits; entries tested and ignored, thresholds under, at and over the cap;
// sums at their limits exactly, one above and one below, and at the ends of
// the 64-bit range, where a signed comparison would go wrong. Most blocks
// match, so the first over its limit falls anywhere, or nowhere.
void CheckFirstOverLimit(const BlockMatchKernels& k, const BlockMatchKernels& c, std::mt19937& rng,
                         int cases)
{
    const uint64_t kUnits[] = {64,
                               128,
                               256,
                               384,
                               1024,
                               65520ull * 65520,
                               UINT32_MAX,
                               uint64_t(UINT32_MAX) + 1,
                               uint64_t(1) << 40};
    for (int n = 0; n < cases; ++n) {
        const uint32_t count = Chance(rng, 0.3) ? Uniform(rng, 1, 9) : Uniform(rng, 1, 300);
        const uint64_t unit = kUnits[Uniform(rng, 0, sizeof kUnits / sizeof kUnits[0] - 1)];
        const double overChance = Chance(rng, 0.5) ? 0.0 : 1.0 / Uniform(rng, 1, count);
        std::vector<uint16_t> entries(count);
        std::vector<uint64_t> sums(count);
        for (uint32_t b = 0; b < count; ++b) {
            const uint32_t radius = Chance(rng, 0.2) ? Uniform(rng, 40, 255) : Uniform(rng, 0, 39);
            const uint32_t threshold =
                Chance(rng, 0.2) ? Uniform(rng, 21, 255) : Uniform(rng, 0, 20);
            entries[b] = static_cast<uint16_t>(threshold << 8 | radius);
            const uint64_t limit = std::min<uint32_t>(threshold, 20) * unit;
            const bool over = Chance(rng, overChance);
            switch (Uniform(rng, 0, 3)) {
            case 0:
                sums[b] = over ? limit + 1 : limit;
                break;
            case 1:
                sums[b] = over ? ~0ull - Uniform(rng, 0, 3) : (limit ? limit - 1 : 0);
                break;
            case 2:
                sums[b] = over ? (1ull << 63) + Uniform(rng, 0, 3) : Uniform(rng, 0, 3);
                break;
            default:
                sums[b] = over ? limit + 1 + rng() : (limit ? rng() % limit : 0);
            }
        }
        GuardedBuffer sumBytes(count * sizeof(uint64_t)), entryBytes(count * sizeof(uint16_t));
        ASSERT_TRUE(sumBytes.ok() && entryBytes.ok());
        uint64_t* s = reinterpret_cast<uint64_t*>(sumBytes.end()) - count;
        uint16_t* e = reinterpret_cast<uint16_t*>(entryBytes.end()) - count;
        std::memcpy(s, sums.data(), count * sizeof(uint64_t));
        std::memcpy(e, entries.data(), count * sizeof(uint16_t));
        const uint32_t unchanged = 12345;
        uint32_t lastK = unchanged, lastC = unchanged, lastPlain = unchanged;
        const uint32_t firstK = k.firstOverLimit(s, e, count, unit, &lastK);
        const uint32_t firstC = c.firstOverLimit(s, e, count, unit, &lastC);
        const uint32_t firstPlain = FirstOverLimitOf(sums, entries, unit, &lastPlain);
        SCOPED_TRACE("count " + std::to_string(count) + " unit " + std::to_string(unit));
        ASSERT_EQ(firstK, firstC);
        ASSERT_EQ(lastK, lastC);
        ASSERT_EQ(firstC, firstPlain);
        ASSERT_EQ(lastC, lastPlain);
    }
}

void CheckCopyBlock(const BlockMatchKernels& k, const BlockMatchKernels& c, std::mt19937& rng,
                    int cases)
{
    for (int n = 0; n < cases; ++n) {
        const uint32_t w = DrawBlockWidth(rng), h = DrawBlockHeight(rng);
        const uint32_t fw = w + Uniform(rng, 0, 40), fh = h + Uniform(rng, 0, 9);
        const bool atEnd = Chance(rng, 0.7);
        GuardedFrame src(fw, fh, fw + Uniform(rng, 0, 9), k.copyBlockOverRead, atEnd);
        ASSERT_TRUE(src.ok());
        Fill a, b;
        DrawFills(rng, &a, &b);
        src.Fill(a, rng);
        const uint32_t x = atEnd ? fw - w : 0, y = atEnd ? fh - h : 0;
        GuardedBlock dst(static_cast<size_t>(w) * h), twin(static_cast<size_t>(w) * h);
        ASSERT_TRUE(dst.ok() && twin.ok());
        k.copyBlock(src.Sample(x, y), src.stride, dst.get(), w, h);
        c.copyBlock(src.Sample(x, y), src.stride, twin.get(), w, h);
        SCOPED_TRACE("w " + std::to_string(w) + " h " + std::to_string(h));
        ASSERT_EQ(dst.Contents(), twin.Contents());
        ASSERT_TRUE(dst.CanaryIntact());
        for (uint32_t r = 0; r < h; ++r)
            ASSERT_EQ(memcmp(dst.get() + static_cast<size_t>(r) * w, src.Sample(x, y + r), w), 0)
                << "row " << r;
    }
}

// The sums over a rectangle of a block against a frame, by definition.
RectSums RectSumsOfDefinition(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                              size_t refStride, uint32_t width, uint32_t height, int32_t shift)
{
    RectSums s = {0, 0, 0};
    for (uint32_t k = 0; k < height; ++k)
        for (uint32_t m = 0; m < width; ++m) {
            const int64_t c = cur[k * curStride + m], r = ref[k * refStride + m];
            s.sad += static_cast<uint64_t>(c + shift > r ? c + shift - r : r - c - shift);
            s.currentSum += static_cast<uint64_t>(c);
            s.referenceSum += static_cast<uint64_t>(r);
        }
    return s;
}

bool operator==(const RectSums& a, const RectSums& b)
{
    return a.sad == b.sad && a.currentSum == b.currentSum && a.referenceSum == b.referenceSum;
}

// Rectangles of any width and height within a block, in its guarded scratch
// (ending at the block's last byte) against a frame whose rectangle ends at
// the frame's last sample: nothing past either may be read. Shifts over the
// whole range, the extremes included.
void CheckRectSums(const BlockMatchKernels& k, const BlockMatchKernels& c, std::mt19937& rng,
                   int cases)
{
    for (int n = 0; n < cases; ++n) {
        const uint32_t w = DrawBlockWidth(rng), h = DrawBlockHeight(rng);
        const uint32_t width = Chance(rng, 0.3) ? w : Uniform(rng, 1, w);
        const uint32_t height = Chance(rng, 0.3) ? h : Uniform(rng, 1, h);
        const int32_t shift =
            Chance(rng, 0.2) ? 0
            : Chance(rng, 0.2)
                ? (Chance(rng, 0.5) ? kLightShiftMax : -kLightShiftMax)
                : static_cast<int32_t>(Uniform(rng, 0, 2 * kLightShiftMax)) - kLightShiftMax;
        GuardedBlock scratch(static_cast<size_t>(w) * h);
        const uint32_t fw = width + Uniform(rng, 0, 9), fh = height + Uniform(rng, 0, 3);
        GuardedFrame ref(fw, fh, fw + Uniform(rng, 0, 9), 0, true);
        ASSERT_TRUE(scratch.ok() && ref.ok());
        Fill a, b;
        DrawFills(rng, &a, &b);
        FillBytes(scratch.get(), static_cast<size_t>(w) * h, a, rng);
        ref.Fill(b, rng);
        // The rectangle's last sample is the block's last and the frame's.
        const uint8_t* cur = scratch.get() + static_cast<size_t>(h - height) * w + (w - width);
        const uint8_t* r = ref.Sample(fw - width, fh - height);
        SCOPED_TRACE("w " + std::to_string(w) + " rectangle " + std::to_string(width) + "x" +
                     std::to_string(height) + " shift " + std::to_string(shift));
        const RectSums got = k.rectSums(cur, w, r, ref.stride, width, height, shift);
        ASSERT_TRUE(got == c.rectSums(cur, w, r, ref.stride, width, height, shift));
        if (k.rectSums == c.rectSums) {
            ASSERT_TRUE(got == RectSumsOfDefinition(cur, w, r, ref.stride, width, height, shift));
        }
    }
}

// A sample's floored difference, by definition.
uint64_t FlooredOf(int64_t c, int64_t r, int32_t shift, uint32_t floor)
{
    const int64_t d = c + shift - r, magnitude = d < 0 ? -d : d;
    return static_cast<uint64_t>(magnitude > floor ? magnitude - floor : 0);
}

uint64_t FlooredSadOfDefinition(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                                size_t refStride, uint32_t width, uint32_t height, int32_t shift,
                                uint32_t floor)
{
    uint64_t sum = 0;
    for (uint32_t k = 0; k < height; ++k)
        for (uint32_t m = 0; m < width; ++m)
            sum += FlooredOf(cur[k * curStride + m], ref[k * refStride + m], shift, floor);
    return sum;
}

// The floored differences first, then each the least of its cross within
// the rectangle.
uint64_t ErodedSadOfDefinition(const uint8_t* cur, size_t curStride, const uint8_t* ref,
                               size_t refStride, uint32_t width, uint32_t height, int32_t shift,
                               uint32_t floor)
{
    std::vector<uint64_t> d(static_cast<size_t>(width) * height);
    for (uint32_t k = 0; k < height; ++k)
        for (uint32_t m = 0; m < width; ++m)
            d[k * width + m] =
                FlooredOf(cur[k * curStride + m], ref[k * refStride + m], shift, floor);
    uint64_t sum = 0;
    for (uint32_t k = 0; k < height; ++k)
        for (uint32_t m = 0; m < width; ++m) {
            uint64_t least = d[k * width + m];
            if (m > 0)
                least = std::min(least, d[k * width + m - 1]);
            if (m + 1 < width)
                least = std::min(least, d[k * width + m + 1]);
            if (k > 0)
                least = std::min(least, d[(k - 1) * width + m]);
            if (k + 1 < height)
                least = std::min(least, d[(k + 1) * width + m]);
            sum += least;
        }
    return sum;
}

// A shift over the whole light range, its ends and 0 included.
int32_t DrawShift(std::mt19937& rng)
{
    if (Chance(rng, 0.3))
        return 0;
    if (Chance(rng, 0.2))
        return Chance(rng, 0.5) ? kLightShiftMax : -kLightShiftMax;
    return static_cast<int32_t>(Uniform(rng, 0, 2 * kLightShiftMax)) - kLightShiftMax;
}

uint32_t DrawFloor(std::mt19937& rng)
{
    return Chance(rng, 0.2)   ? 0
           : Chance(rng, 0.2) ? kNoiseFloorMax
                              : Uniform(rng, 1, kNoiseFloorMax);
}

using DifferenceSumFn = uint64_t (*)(const uint8_t*, size_t, const uint8_t*, size_t, uint32_t,
                                     uint32_t, int32_t, uint32_t);

// Rectangles of any width and height within a block, as for rectSums: the
// rectangle's last sample is the block's last (in guarded scratch) and the
// frame's, so nothing past either may be read; near-equal sides now and
// then, where floors and erosion decide.
void CheckDifferenceSums(DifferenceSumFn kernel, DifferenceSumFn twin, DifferenceSumFn definition,
                         std::mt19937& rng, int cases)
{
    for (int n = 0; n < cases; ++n) {
        const uint32_t w = DrawBlockWidth(rng), h = DrawBlockHeight(rng);
        const uint32_t width = Chance(rng, 0.4) ? w : Uniform(rng, 1, w);
        const uint32_t height = Chance(rng, 0.4) ? h : Uniform(rng, 1, h);
        const int32_t shift = DrawShift(rng);
        const uint32_t floor = DrawFloor(rng);
        GuardedBlock scratch(static_cast<size_t>(w) * h);
        const uint32_t fw = width + Uniform(rng, 0, 9), fh = height + Uniform(rng, 0, 3);
        GuardedFrame ref(fw, fh, fw + Uniform(rng, 0, 9), 0, true);
        ASSERT_TRUE(scratch.ok() && ref.ok());
        Fill a, b;
        DrawFills(rng, &a, &b);
        FillBytes(scratch.get(), static_cast<size_t>(w) * h, a, rng);
        ref.Fill(b, rng);
        const uint8_t* cur = scratch.get() + static_cast<size_t>(h - height) * w + (w - width);
        const uint8_t* r = ref.Sample(fw - width, fh - height);
        if (Chance(rng, 0.3)) {
            // The reference a few levels off the block: differences about the floor.
            for (uint32_t k = 0; k < height; ++k)
                for (uint32_t m = 0; m < width; ++m)
                    ref.Sample(fw - width + m, fh - height + k)[0] =
                        static_cast<uint8_t>(std::clamp<int>(
                            cur[k * w + m] + static_cast<int>(Uniform(rng, 0, 12)) - 6, 0, 255));
        }
        SCOPED_TRACE("w " + std::to_string(w) + " rectangle " + std::to_string(width) + "x" +
                     std::to_string(height) + " shift " + std::to_string(shift) + " floor " +
                     std::to_string(floor));
        const uint64_t got = kernel(cur, w, r, ref.stride, width, height, shift, floor);
        ASSERT_EQ(got, twin(cur, w, r, ref.stride, width, height, shift, floor));
        if (kernel == twin) {
            ASSERT_EQ(got, definition(cur, w, r, ref.stride, width, height, shift, floor));
        }
    }
}

void CheckFlooredSad(const BlockMatchKernels& k, const BlockMatchKernels& c, std::mt19937& rng,
                     int cases)
{
    CheckDifferenceSums(k.flooredSad, c.flooredSad, FlooredSadOfDefinition, rng, cases);
}

void CheckErodedSad(const BlockMatchKernels& k, const BlockMatchKernels& c, std::mt19937& rng,
                    int cases)
{
    CheckDifferenceSums(k.erodedSad, c.erodedSad, ErodedSadOfDefinition, rng, cases);
}

// Windows of mean samples of any size from a luma plane whose last row ends
// at an inaccessible page (the samples read end there), into a guarded
// destination ending with its last sample.
void CheckMeanSamples(const BlockMatchKernels& k, const BlockMatchKernels& c, std::mt19937& rng,
                      int cases)
{
    for (int n = 0; n < cases; ++n) {
        const uint32_t width = Chance(rng, 0.2) ? Uniform(rng, 1, 7) : Uniform(rng, 1, 90);
        const uint32_t height = Uniform(rng, 1, 40);
        const uint32_t lumaStride = 2 * width + Uniform(rng, 0, 9);
        GuardedFrame luma(2 * width, 2 * height, lumaStride, 0, true);
        const uint32_t dstStride = width + Uniform(rng, 0, 5);
        const size_t dstBytes = static_cast<size_t>(height - 1) * dstStride + width;
        GuardedBlock dst(dstBytes), twin(dstBytes);
        ASSERT_TRUE(luma.ok() && dst.ok() && twin.ok());
        Fill a, b;
        DrawFills(rng, &a, &b);
        luma.Fill(a, rng);
        memset(dst.get(), 0x5A, dstBytes);
        memset(twin.get(), 0x5A, dstBytes);
        SCOPED_TRACE("window " + std::to_string(width) + "x" + std::to_string(height));
        k.meanSamples(luma.Sample(0, 0), lumaStride, dst.get(), dstStride, width, height);
        c.meanSamples(luma.Sample(0, 0), lumaStride, twin.get(), dstStride, width, height);
        ASSERT_EQ(dst.Contents(), twin.Contents());
        ASSERT_TRUE(dst.CanaryIntact());
        for (uint32_t i = 0; i < height; ++i)
            for (uint32_t j = 0; j < width; ++j) {
                const uint32_t sum = *luma.Sample(2 * j, 2 * i) + *luma.Sample(2 * j + 1, 2 * i) +
                                     *luma.Sample(2 * j, 2 * i + 1) +
                                     *luma.Sample(2 * j + 1, 2 * i + 1);
                ASSERT_EQ(dst.get()[i * dstStride + j], (sum + 2) >> 2) << i << "," << j;
            }
        // Between the rows, nothing is written.
        for (uint32_t i = 0; i + 1 < height; ++i)
            for (uint32_t j = width; j < dstStride; ++j)
                ASSERT_EQ(dst.get()[i * dstStride + j], 0x5A);
    }
}

// Images up to the size of a half-scale 1080p frame's strips, ending at an
// inaccessible page; all 255 gives the largest sums.
void CheckProjections(const BlockMatchKernels& k, const BlockMatchKernels& c, std::mt19937& rng,
                      int cases)
{
    for (int n = 0; n < cases; ++n) {
        const bool tall = Chance(rng, 0.05);
        const uint32_t width = Chance(rng, 0.3) ? Uniform(rng, 1, 40) : Uniform(rng, 1, 400);
        const uint32_t height = tall ? Uniform(rng, 250, 600) : Uniform(rng, 1, 60);
        const uint32_t stride = width + Uniform(rng, 0, 9);
        GuardedFrame image(width, height, stride, 0, true);
        GuardedBuffer rowBytes(height * sizeof(uint64_t)), columnBytes(width * sizeof(uint64_t));
        ASSERT_TRUE(image.ok() && rowBytes.ok() && columnBytes.ok());
        Fill a, b;
        DrawFills(rng, &a, &b);
        image.Fill(tall && Chance(rng, 0.5) ? kFull : a, rng);
        uint64_t* rows = reinterpret_cast<uint64_t*>(rowBytes.end()) - height;
        uint64_t* columns = reinterpret_cast<uint64_t*>(columnBytes.end()) - width;
        std::vector<uint64_t> twinRows(height), twinColumns(width);
        SCOPED_TRACE("image " + std::to_string(width) + "x" + std::to_string(height));
        k.projections(image.Sample(0, 0), stride, width, height, rows, columns);
        c.projections(image.Sample(0, 0), stride, width, height, twinRows.data(),
                      twinColumns.data());
        ASSERT_EQ(std::vector<uint64_t>(rows, rows + height), twinRows);
        ASSERT_EQ(std::vector<uint64_t>(columns, columns + width), twinColumns);
        for (uint32_t i = 0; i < height; ++i) {
            uint64_t sum = 0;
            for (uint32_t j = 0; j < width; ++j)
                sum += *image.Sample(j, i);
            ASSERT_EQ(twinRows[i], sum) << "row " << i;
        }
        for (uint32_t j = 0; j < width; ++j) {
            uint64_t sum = 0;
            for (uint32_t i = 0; i < height; ++i)
                sum += *image.Sample(j, i);
            ASSERT_EQ(twinColumns[j], sum) << "column " << j;
        }
    }
}

// A search over a reference frame: the window, the current block in its own
// guarded buffer, and the limit.
struct SearchCase {
    uint32_t w = 0, h = 0;
    GuardedFrame* ref = nullptr;
    GuardedBlock* scratch = nullptr;
    BlockSearch s = {};

    // Blocks of width x height samples in frame; the current one in block.
    void Attach(GuardedFrame& frame, GuardedBlock& block, uint32_t width, uint32_t height)
    {
        w = width;
        h = height;
        ref = &frame;
        scratch = &block;
        s.scratch = block.get();
        s.reference = frame.Sample(0, 0);
        s.referenceStride = frame.stride;
        s.w = width;
        s.h = height;
    }
    uint64_t SumAt(uint32_t x, uint32_t y) const
    {
        return SumOf(scratch->get(), w, ref->Sample(x, y), ref->stride, w, h);
    }
    bool RowMatches(uint32_t y) const
    {
        for (uint32_t x = s.xMin; x <= s.xMax; ++x)
            if (SumAt(x, y) <= s.limit)
                return true;
        return false;
    }
    std::string Describe() const
    {
        return "w " + std::to_string(w) + " h " + std::to_string(h) + " frame " +
               std::to_string(ref->fw) + "x" + std::to_string(ref->fh) + " x " +
               std::to_string(s.xMin) + ".." + std::to_string(s.xMax) + " y " +
               std::to_string(s.yMin) + ".." + std::to_string(s.yMax) + " limit " +
               std::to_string(s.limit);
    }
};

// Columns [xMin, xMax] of a frame fw wide for blocks w wide: a single column,
// a few, a wide window, or one clipped at either edge of the frame.
void DrawWindow(std::mt19937& rng, uint32_t fw, uint32_t w, uint32_t* xMin, uint32_t* xMax)
{
    const uint32_t last = fw - w;
    switch (Uniform(rng, 0, 4)) {
    case 0: // one column
        *xMin = *xMax = Uniform(rng, 0, last);
        return;
    case 1: // clipped at the left edge
        *xMin = 0;
        *xMax = Uniform(rng, 0, last);
        return;
    case 2: // clipped at the right edge: its tiles reach past the frame's row
        *xMin = Uniform(rng, 0, last);
        *xMax = last;
        return;
    default: {
        const uint32_t width =
            Uniform(rng, 1, std::min<uint32_t>(last + 1, Chance(rng, 0.5) ? 6 : 80));
        *xMin = Uniform(rng, 0, last + 1 - width);
        *xMax = *xMin + width - 1;
        return;
    }
    }
}

// Fills the current block with a copy of the reference block at (px, py),
// disturbed by one in a few samples when `disturb`, and sets the limit at
// that position's exact sum, one below it, or somewhere else.
void PlantAndLimit(std::mt19937& rng, SearchCase& sc, uint32_t px, uint32_t py, bool disturb)
{
    uint8_t* block = sc.scratch->get();
    for (uint32_t k = 0; k < sc.h; ++k)
        memcpy(block + static_cast<size_t>(k) * sc.w, sc.ref->Sample(px, py + k), sc.w);
    if (disturb)
        for (uint32_t i = 0; i < sc.w * sc.h; i += Uniform(rng, 1, 9))
            block[i] = static_cast<uint8_t>(block[i] + Uniform(rng, 1, 255));
    const uint64_t sum = sc.SumAt(px, py);
    switch (Uniform(rng, 0, 3)) {
    case 0:
        sc.s.limit = sum;
        break;
    case 1:
        sc.s.limit = sum > 0 ? sum - 1 : 0;
        break;
    case 2:
        sc.s.limit = static_cast<uint64_t>(Uniform(rng, 0, 20)) * sc.w * sc.h;
        break;
    default:
        sc.s.limit = sum + Uniform(rng, 0, 3);
        break;
    }
}

// Builds a random search into sc, with its buffers; rows reach the frame's
// last row often. overRead: the reference's stated over-read.
void DrawSearch(std::mt19937& rng, uint32_t overRead, SearchCase& sc,
                std::unique_ptr<GuardedFrame>& ref, std::unique_ptr<GuardedBlock>& scratch)
{
    sc.w = DrawBlockWidth(rng);
    sc.h = DrawBlockHeight(rng);
    // Large blocks get narrower frames, which keeps the plain definition's
    // full scans affordable under the sanitizers.
    const bool large = sc.w * sc.h > 64 * 32;
    const uint32_t fw = sc.w + Uniform(rng, 0, Chance(rng, 0.3) ? 3 : large ? 20 : 90);
    const uint32_t fh = sc.h + Uniform(rng, 0, 12);
    ref.reset(new GuardedFrame(fw, fh, fw + (Chance(rng, 0.5) ? 0 : Uniform(rng, 1, 9)), overRead,
                               Chance(rng, 0.85)));
    scratch.reset(new GuardedBlock(static_cast<size_t>(sc.w) * sc.h));
    sc.Attach(*ref, *scratch, sc.w, sc.h);
    Fill a, b;
    DrawFills(rng, &a, &b);
    ref->Fill(a, rng);
    FillBytes(scratch->get(), static_cast<size_t>(sc.w) * sc.h, b, rng);
    BlockSearch& s = sc.s;
    DrawWindow(rng, fw, sc.w, &s.xMin, &s.xMax);
    const uint32_t lastRow = fh - sc.h;
    s.yMin = Chance(rng, 0.5) ? 0 : Uniform(rng, 0, lastRow);
    s.yMax = Chance(rng, 0.6) ? lastRow : Uniform(rng, s.yMin, lastRow);
    s.x0 = Uniform(rng, s.xMin, s.xMax);
    s.y0 = Uniform(rng, s.yMin, s.yMax);
    if (a != kFull && a != kZeros && Chance(rng, 0.8)) {
        // A match planted in or just outside the window.
        const uint32_t px = std::min(fw - sc.w, s.xMin + Uniform(rng, 0, s.xMax - s.xMin + 4) -
                                                    std::min<uint32_t>(s.xMin, 2));
        PlantAndLimit(rng, sc, px, Uniform(rng, s.yMin, s.yMax), Chance(rng, 0.3));
    } else {
        // The limit at the exact sum of an admitted position, or one below;
        // with 255 against 0 every position has that sum.
        const uint64_t sum = sc.SumAt(Uniform(rng, s.xMin, s.xMax), Uniform(rng, s.yMin, s.yMax));
        s.limit = Chance(rng, 0.5) ? sum : (sum > 0 ? sum - 1 : 0);
    }
}

void CheckPositionWithinLimit(const BlockMatchKernels& k, const BlockMatchKernels& c,
                              std::mt19937& rng, int cases)
{
    for (int n = 0; n < cases; ++n) {
        SearchCase sc;
        std::unique_ptr<GuardedFrame> ref;
        std::unique_ptr<GuardedBlock> scratch;
        DrawSearch(rng, k.positionOverRead, sc, ref, scratch);
        ASSERT_TRUE(ref->ok() && scratch->ok());
        // The last admitted position, the frame's bottom-right one often.
        const uint32_t x = Chance(rng, 0.5) ? sc.s.xMax : Uniform(rng, sc.s.xMin, sc.s.xMax);
        const uint32_t y = Chance(rng, 0.5) ? sc.s.yMax : Uniform(rng, sc.s.yMin, sc.s.yMax);
        SCOPED_TRACE(sc.Describe() + " at " + std::to_string(x) + "," + std::to_string(y));
        const bool expected = sc.SumAt(x, y) <= sc.s.limit;
        ASSERT_EQ(c.positionWithinLimit(sc.s, x, y), expected);
        ASSERT_EQ(k.positionWithinLimit(sc.s, x, y), expected);
    }
}

// The search with table k, as the product runs it.
bool SearchWith(const BlockMatchKernels& k, BlockSearch s, uint32_t yA, uint32_t yB, uint32_t count)
{
    s.kernels = &k;
    return k.searchRows(s, yA, yB, count);
}

// Windows of every width up to 48 columns clipped at the frame's right edge
// on its last row, with nothing to match before the window's last position:
// every tile runs, the last ones as close to the frame's end as the kernel
// lets them, where its stated over-read must hold exactly.
void CheckSearchRowsAtTheFrameEnd(const BlockMatchKernels& k, const BlockMatchKernels& c,
                                  std::mt19937& rng)
{
    for (uint32_t w = 8; w <= 64; w += 8)
        for (uint32_t width = 1; width <= 48; ++width)
            for (bool plantLast : {false, true}) {
                const uint32_t h = 8 * Uniform(rng, 1, 2);
                const uint32_t fw = w + 48 + Uniform(rng, 0, 3), fh = h + 1;
                GuardedFrame ref(fw, fh, fw + Uniform(rng, 0, 2), k.searchRowsOverRead, true);
                GuardedBlock scratch(static_cast<size_t>(w) * h);
                ASSERT_TRUE(ref.ok() && scratch.ok());
                ref.Fill(kRandom, rng);
                SearchCase sc;
                sc.Attach(ref, scratch, w, h);
                BlockSearch& s = sc.s;
                s.xMax = fw - w;
                s.xMin = s.xMax + 1 - width;
                s.yMin = 0;
                s.yMax = 1;
                s.x0 = s.xMin;
                s.y0 = 0;
                // Random content never matches at limit 0; a copy of the last
                // position matches there only.
                FillBytes(scratch.get(), static_cast<size_t>(w) * h, kRandom, rng);
                if (plantLast)
                    PlantAndLimit(rng, sc, s.xMax, 1, false);
                s.limit = 0;
                SCOPED_TRACE(sc.Describe());
                const bool expected = sc.RowMatches(0) || sc.RowMatches(1);
                ASSERT_EQ(expected, plantLast);
                ASSERT_EQ(SearchWith(c, s, 0, 1, 2), expected);
                ASSERT_EQ(SearchWith(k, s, 0, 1, 2), expected);
                ASSERT_EQ(SearchWith(k, s, 1, 0, 1), expected);
            }
}

// Windows of every width up to 48 columns inside a wider frame, with the
// only match of the row just outside the window: up to 16 columns past
// xMax, where a tile's positions that are not admitted lie, or just before
// xMin. A tile that let such a position count would find it.
void CheckSearchRowsIgnoreColumnsOutsideTheWindow(const BlockMatchKernels& k,
                                                  const BlockMatchKernels& c, std::mt19937& rng)
{
    const uint32_t kMargin = 20;
    for (uint32_t w = 8; w <= 64; w += 8)
        for (uint32_t width = 1; width <= 48; ++width)
            for (bool past : {true, false}) {
                const uint32_t h = 8 * Uniform(rng, 1, 2);
                const uint32_t fw = w + width + 2 * kMargin, fh = h;
                GuardedFrame ref(fw, fh, fw + Uniform(rng, 0, 2), k.searchRowsOverRead, true);
                GuardedBlock scratch(static_cast<size_t>(w) * h);
                ASSERT_TRUE(ref.ok() && scratch.ok());
                ref.Fill(kRandom, rng);
                SearchCase sc;
                sc.Attach(ref, scratch, w, h);
                BlockSearch& s = sc.s;
                s.xMin = kMargin;
                s.xMax = kMargin + width - 1;
                s.yMin = s.yMax = s.x0 = s.y0 = 0;
                const uint32_t outside =
                    past ? s.xMax + Uniform(rng, 1, 16) : s.xMin - Uniform(rng, 1, 4);
                PlantAndLimit(rng, sc, outside, 0, false);
                s.limit = 0;
                SCOPED_TRACE(sc.Describe() + " copy at " + std::to_string(outside));
                // Random content matches nowhere else at limit 0.
                ASSERT_FALSE(sc.RowMatches(0));
                ASSERT_FALSE(SearchWith(c, s, 0, 0, 1));
                ASSERT_FALSE(SearchWith(k, s, 0, 0, 1));
            }
}

void CheckSearchRows(const BlockMatchKernels& k, const BlockMatchKernels& c, std::mt19937& rng,
                     int cases)
{
    CheckSearchRowsAtTheFrameEnd(k, c, rng);
    if (testing::Test::HasFatalFailure())
        return;
    CheckSearchRowsIgnoreColumnsOutsideTheWindow(k, c, rng);
    if (testing::Test::HasFatalFailure())
        return;
    int matched = 0, unmatched = 0;
    for (int n = 0; n < cases; ++n) {
        SearchCase sc;
        std::unique_ptr<GuardedFrame> ref;
        std::unique_ptr<GuardedBlock> scratch;
        DrawSearch(rng, k.searchRowsOverRead, sc, ref, scratch);
        ASSERT_TRUE(ref->ok() && scratch->ok());
        const uint32_t count = Chance(rng, 0.5) ? 2 : 1;
        const uint32_t yA = Uniform(rng, sc.s.yMin, sc.s.yMax);
        const uint32_t yB = Chance(rng, 0.5) ? sc.s.yMax : Uniform(rng, sc.s.yMin, sc.s.yMax);
        SCOPED_TRACE(sc.Describe() + " rows " + std::to_string(yA) +
                     (count == 2 ? " and " + std::to_string(yB) : std::string()));
        // The C twin is held to the definition where it is the set checked.
        const bool expected = SearchWith(c, sc.s, yA, yB, count);
        (expected ? matched : unmatched) += 1;
        if (k.searchRows == c.searchRows) {
            ASSERT_EQ(expected, sc.RowMatches(yA) || (count == 2 && sc.RowMatches(yB)));
        }
        ASSERT_EQ(SearchWith(k, sc.s, yA, yB, count), expected);
    }
    // Both answers well represented, or the comparison proves little.
    EXPECT_GT(matched, cases / 5);
    EXPECT_GT(unmatched, cases / 5);
}

// A run of blocks searched together, with its frames: the current run at
// the bottom right of a frame of its own (so that a load past its last
// sample faults), the reference as the walk gives it.
struct RunCase {
    BlockRunSearch s = {};
    std::unique_ptr<GuardedFrame> cur, ref;

    uint64_t SumAt(uint32_t n, uint32_t x, uint32_t y) const
    {
        return SumOf(s.current + static_cast<size_t>(n) * s.w, s.currentStride, ref->Sample(x, y),
                     ref->stride, s.w, s.h);
    }
    // The definition: an admitted position of block n within its limit.
    bool Matches(uint32_t n) const
    {
        const uint32_t x0 = s.x0 + n * s.w;
        for (uint32_t y = s.yMin; y <= s.yMax; ++y)
            for (uint32_t x = x0 - s.radius; x <= x0 + s.radius; ++x)
                if (SumAt(n, x, y) <= s.limits[n])
                    return true;
        return false;
    }
    uint32_t Expected() const
    {
        uint32_t bits = 0;
        for (uint32_t n = 0; n < s.count; ++n)
            bits |= Matches(n) ? 1u << n : 0;
        return bits;
    }
    std::string Describe() const
    {
        std::string limits;
        for (uint32_t n = 0; n < s.count; ++n)
            limits += " " + std::to_string(s.limits[n]);
        return "w " + std::to_string(s.w) + " h " + std::to_string(s.h) + " count " +
               std::to_string(s.count) + " frame " + std::to_string(ref->fw) + "x" +
               std::to_string(ref->fh) + " at " + std::to_string(s.x0) + "," +
               std::to_string(s.y0) + " radius " + std::to_string(s.radius) + " y " +
               std::to_string(s.yMin) + ".." + std::to_string(s.yMax) + " limits" + limits;
    }
};

// Block n of the current run a copy of the reference at (px, py), disturbed
// in one in a few samples when `disturb`; its limit at that sum, one below,
// or near it.
void PlantInRun(std::mt19937& rng, RunCase& rc, uint32_t n, uint32_t px, uint32_t py, bool disturb)
{
    BlockRunSearch& s = rc.s;
    uint8_t* block = const_cast<uint8_t*>(s.current) + static_cast<size_t>(n) * s.w;
    for (uint32_t k = 0; k < s.h; ++k) {
        uint8_t* row = block + static_cast<size_t>(k) * s.currentStride;
        memcpy(row, rc.ref->Sample(px, py + k), s.w);
        if (disturb)
            for (uint32_t m = 0; m < s.w; m += Uniform(rng, 1, 9))
                row[m] = static_cast<uint8_t>(row[m] + Uniform(rng, 1, 255));
    }
    const uint64_t sum = rc.SumAt(n, px, py);
    const uint64_t limits[] = {sum, sum > 0 ? sum - 1 : 0, sum + Uniform(rng, 0, 3)};
    s.limits[n] = limits[Uniform(rng, 0, 2)];
}

// A random run: widths the set searches runs of (any, for a set that
// searches none), radii from 0, the run against the image's right edge and
// the window rows against its last row often; matches planted inside the
// windows and just outside them (one column or row too far).
void DrawRun(std::mt19937& rng, const BlockMatchKernels& k, RunCase& rc)
{
    BlockRunSearch& s = rc.s;
    s.w = k.searchRunWidth ? k.searchRunWidth : 8 * Uniform(rng, 1, 4);
    s.h = 8 * Uniform(rng, 1, Chance(rng, 0.8) ? 2 : 4);
    s.count = Uniform(rng, 1, kRunSearchBlocks);
    s.radius = Chance(rng, 0.7) ? Uniform(rng, 0, 3) : Uniform(rng, 4, 12);
    s.x0 = s.radius + (Chance(rng, 0.5) ? 0 : Uniform(rng, 0, 9));
    const uint32_t fw =
        s.x0 + s.count * s.w + s.radius + (Chance(rng, 0.5) ? 0 : Uniform(rng, 1, 9));
    const uint32_t fh = s.h + Uniform(rng, 0, 14);
    const uint32_t lastRow = fh - s.h;
    s.y0 = Chance(rng, 0.3) ? lastRow : Uniform(rng, 0, lastRow);
    if (Chance(rng, 0.7)) { // as the walk clips the window
        s.yMin = s.y0 > s.radius ? s.y0 - s.radius : 0;
        s.yMax = std::min(lastRow, s.y0 + s.radius);
    } else {
        s.yMin = Uniform(rng, 0, s.y0);
        s.yMax = Uniform(rng, s.y0, lastRow);
    }
    rc.ref.reset(new GuardedFrame(fw, fh, fw + (Chance(rng, 0.5) ? 0 : Uniform(rng, 1, 9)),
                                  k.searchRunOverRead, Chance(rng, 0.85)));
    const uint32_t runWidth = s.count * s.w, left = Uniform(rng, 0, 20), above = Uniform(rng, 0, 3);
    rc.cur.reset(new GuardedFrame(left + runWidth, above + s.h,
                                  left + runWidth + (Chance(rng, 0.5) ? 0 : Uniform(rng, 1, 9)),
                                  k.searchRunOverRead, true));
    s.current = rc.cur->Sample(left, above);
    s.currentStride = rc.cur->stride;
    s.reference = rc.ref->Sample(0, 0);
    s.referenceStride = rc.ref->stride;
    Fill a, b;
    DrawFills(rng, &a, &b);
    rc.ref->Fill(a, rng);
    rc.cur->Fill(b, rng);
    for (uint32_t n = 0; n < s.count; ++n) {
        const uint32_t x0 = s.x0 + n * s.w;
        const uint32_t px = x0 - s.radius + Uniform(rng, 0, 2 * s.radius);
        const uint32_t py = Uniform(rng, s.yMin, s.yMax);
        if (a != kFull && a != kZeros && Chance(rng, 0.6)) {
            PlantInRun(rng, rc, n, px, py, Chance(rng, 0.3));
        } else if (a != kFull && a != kZeros && Chance(rng, 0.5)) {
            // The only copy one column or one row outside the window.
            const bool column = Chance(rng, 0.5);
            uint32_t ox = px, oy = py;
            if (column && Chance(rng, 0.5) && x0 + s.radius + 1 + s.w <= fw)
                ox = x0 + s.radius + 1;
            else if (column && x0 > s.radius)
                ox = x0 - s.radius - 1;
            else if (s.yMax < lastRow)
                oy = s.yMax + 1;
            else if (s.yMin > 0)
                oy = s.yMin - 1;
            PlantInRun(rng, rc, n, ox, oy, false);
        } else {
            // The exact sum of an admitted position, or one below it; with
            // 255 against 0 every position has that sum.
            const uint64_t sum = rc.SumAt(n, px, py);
            s.limits[n] = Chance(rng, 0.5) ? sum : (sum > 0 ? sum - 1 : 0);
        }
    }
}

void CheckSearchRun(const BlockMatchKernels& k, const BlockMatchKernels& c, std::mt19937& rng,
                    int cases)
{
    int matched = 0, unmatched = 0;
    for (int n = 0; n < cases; ++n) {
        RunCase rc;
        DrawRun(rng, k, rc);
        ASSERT_TRUE(rc.cur->ok() && rc.ref->ok());
        SCOPED_TRACE(rc.Describe());
        const uint32_t expected = rc.Expected();
        for (uint32_t b = 0; b < rc.s.count; ++b)
            ((expected >> b) & 1 ? matched : unmatched) += 1;
        ASSERT_EQ(c.searchRun(rc.s), expected);
        ASSERT_EQ(k.searchRun(rc.s), expected);
    }
    // Both answers well represented, or the comparison proves little.
    EXPECT_GT(matched, cases / 5);
    EXPECT_GT(unmatched, cases / 5);
}

// ---- The half-scale extraction's slot ----

uint32_t DrawPixels(std::mt19937& rng)
{
    return kHalfLumaPixelRun * (Chance(rng, 0.1) ? Uniform(rng, 100, 260) : Uniform(rng, 1, 40));
}

// Two source rows, each ending at an inaccessible page where the stated
// over-read ends (or starting at one).
void CheckMeanRow(const HalfLumaKernels& k, const HalfLumaKernels& c, std::mt19937& rng, int cases)
{
    for (int n = 0; n < cases; ++n) {
        const uint32_t pixels = DrawPixels(rng);
        const size_t bytes = 2 * static_cast<size_t>(pixels);
        const bool atEnd = Chance(rng, 0.7);
        GuardedBuffer srcA(bytes + k.meanRowOverRead), srcB(bytes + k.meanRowOverRead);
        GuardedBlock dst(pixels / 2), twin(pixels / 2);
        ASSERT_TRUE(srcA.ok() && srcB.ok() && dst.ok() && twin.ok());
        uint8_t* a = atEnd ? srcA.end() - bytes - k.meanRowOverRead : srcA.begin();
        uint8_t* b = atEnd ? srcB.end() - bytes - k.meanRowOverRead : srcB.begin();
        Fill fa, fb;
        DrawFills(rng, &fa, &fb);
        FillBytes(a, bytes, fa, rng);
        FillBytes(b, bytes, fb, rng);
        const uint64_t ahead = Chance(rng, 0.5) ? 0 : ~uint64_t(0);
        SCOPED_TRACE("pixels " + std::to_string(pixels));
        k.meanRow(a, b, dst.get(), pixels, ahead);
        c.meanRow(a, b, twin.get(), pixels, ahead);
        ASSERT_EQ(dst.Contents(), twin.Contents());
        ASSERT_TRUE(dst.CanaryIntact());
        for (uint32_t j = 0; j < pixels / 2; ++j)
            ASSERT_EQ(dst.get()[j], (a[4 * j] + a[4 * j + 2] + b[4 * j] + b[4 * j + 2] + 2) >> 2)
                << "sample " << j;
    }
}

void CheckLumaRow(const HalfLumaKernels& k, const HalfLumaKernels& c, std::mt19937& rng, int cases)
{
    for (int n = 0; n < cases; ++n) {
        const uint32_t pixels = DrawPixels(rng);
        const size_t bytes = 2 * static_cast<size_t>(pixels);
        const bool atEnd = Chance(rng, 0.7);
        GuardedBuffer src(bytes + k.lumaRowOverRead);
        GuardedBlock dst(pixels), twin(pixels);
        ASSERT_TRUE(src.ok() && dst.ok() && twin.ok());
        uint8_t* row = atEnd ? src.end() - bytes - k.lumaRowOverRead : src.begin();
        Fill a, b;
        DrawFills(rng, &a, &b);
        FillBytes(row, bytes, a, rng);
        SCOPED_TRACE("pixels " + std::to_string(pixels));
        k.lumaRow(row, dst.get(), pixels);
        c.lumaRow(row, twin.get(), pixels);
        ASSERT_EQ(dst.Contents(), twin.Contents());
        ASSERT_TRUE(dst.CanaryIntact());
        for (uint32_t j = 0; j < pixels; ++j)
            ASSERT_EQ(dst.get()[j], row[2 * j]) << "pixel " << j;
    }
}

void CheckExtractRow(const HalfLumaKernels& k, const HalfLumaKernels& c, std::mt19937& rng,
                     int cases)
{
    for (int n = 0; n < cases; ++n) {
        const uint32_t pixels =
            kHalfLumaPixelRun * (Chance(rng, 0.1) ? Uniform(rng, 100, 260) : Uniform(rng, 1, 40));
        const size_t bytes = 2 * static_cast<size_t>(pixels);
        const bool atEnd = Chance(rng, 0.7);
        GuardedBuffer src(bytes + k.extractRowOverRead);
        GuardedBlock dst(pixels / 2), twin(pixels / 2);
        ASSERT_TRUE(src.ok() && dst.ok() && twin.ok());
        uint8_t* row = atEnd ? src.end() - bytes - k.extractRowOverRead : src.begin();
        Fill a, b;
        DrawFills(rng, &a, &b);
        FillBytes(row, bytes, a, rng);
        // A prefetch never faults: none, the next row, past the buffer, anywhere.
        const uint64_t aheads[] = {0, 2 * bytes + 64, static_cast<uint64_t>(src.end() - row),
                                   uint64_t(1) << 47, ~uint64_t(0)};
        const uint64_t ahead = aheads[Uniform(rng, 0, 4)];
        SCOPED_TRACE("pixels " + std::to_string(pixels) + " ahead " + std::to_string(ahead));
        k.extractRow(row, dst.get(), pixels, ahead);
        c.extractRow(row, twin.get(), pixels, ahead);
        ASSERT_EQ(dst.Contents(), twin.Contents());
        ASSERT_TRUE(dst.CanaryIntact());
        for (uint32_t j = 0; j < pixels / 2; ++j)
            ASSERT_EQ(dst.get()[j], row[4 * j]) << "sample " << j;
    }
}

// ---- Walking the sets ----

template <typename Table> struct SlotCheck {
    const char* slot;
    bool (*same)(const Table& a, const Table& b); // the same kernel in both tables
    void (*check)(const Table& set, const Table& c, std::mt19937& rng, int cases);
};

// A new slot needs its check here: the tables' sizes guard the lists.
static_assert(sizeof(BlockMatchKernels) ==
                  sizeof(ZeroSumsFn) + sizeof(FirstOverLimitFn) + sizeof(SearchRowsFn) +
                      sizeof(CopyBlockFn) + sizeof(PositionWithinLimitFn) + sizeof(RectSumsFn) +
                      sizeof(SearchRunFn) + sizeof(FlooredSadFn) + sizeof(ErodedSadFn) +
                      sizeof(MeanSamplesFn) + sizeof(ProjectionsFn) + 6 * sizeof(uint32_t),
              "a block-match slot without a check");
static_assert(sizeof(HalfLumaKernels) < sizeof(ExtractRowFn) + sizeof(MeanRowFn) +
                                            sizeof(LumaRowFn) + 3 * sizeof(uint32_t) +
                                            alignof(HalfLumaKernels),
              "a half-scale slot without a check");

const SlotCheck<BlockMatchKernels> kBlockMatchChecks[] = {
    {"zeroSums",
     [](const BlockMatchKernels& a, const BlockMatchKernels& b) {
         return a.zeroSums == b.zeroSums;
     },
     CheckZeroSums},
    {"firstOverLimit",
     [](const BlockMatchKernels& a, const BlockMatchKernels& b) {
         return a.firstOverLimit == b.firstOverLimit;
     },
     CheckFirstOverLimit},
    {"searchRows",
     [](const BlockMatchKernels& a, const BlockMatchKernels& b) {
         return a.searchRows == b.searchRows && a.positionWithinLimit == b.positionWithinLimit;
     },
     CheckSearchRows},
    {"copyBlock",
     [](const BlockMatchKernels& a, const BlockMatchKernels& b) {
         return a.copyBlock == b.copyBlock;
     },
     CheckCopyBlock},
    {"positionWithinLimit",
     [](const BlockMatchKernels& a, const BlockMatchKernels& b) {
         return a.positionWithinLimit == b.positionWithinLimit;
     },
     CheckPositionWithinLimit},
    {"rectSums",
     [](const BlockMatchKernels& a, const BlockMatchKernels& b) {
         return a.rectSums == b.rectSums;
     },
     CheckRectSums},
    {"searchRun",
     [](const BlockMatchKernels& a, const BlockMatchKernels& b) {
         return a.searchRun == b.searchRun && a.searchRunWidth == b.searchRunWidth;
     },
     CheckSearchRun},
    {"flooredSad",
     [](const BlockMatchKernels& a, const BlockMatchKernels& b) {
         return a.flooredSad == b.flooredSad;
     },
     CheckFlooredSad},
    {"erodedSad",
     [](const BlockMatchKernels& a, const BlockMatchKernels& b) {
         return a.erodedSad == b.erodedSad;
     },
     CheckErodedSad},
    {"meanSamples",
     [](const BlockMatchKernels& a, const BlockMatchKernels& b) {
         return a.meanSamples == b.meanSamples;
     },
     CheckMeanSamples},
    {"projections",
     [](const BlockMatchKernels& a, const BlockMatchKernels& b) {
         return a.projections == b.projections;
     },
     CheckProjections},
};

const SlotCheck<HalfLumaKernels> kHalfLumaChecks[] = {
    {"extractRow",
     [](const HalfLumaKernels& a, const HalfLumaKernels& b) {
         return a.extractRow == b.extractRow;
     },
     CheckExtractRow},
    {"meanRow",
     [](const HalfLumaKernels& a, const HalfLumaKernels& b) { return a.meanRow == b.meanRow; },
     CheckMeanRow},
    {"lumaRow",
     [](const HalfLumaKernels& a, const HalfLumaKernels& b) { return a.lumaRow == b.lumaRow; },
     CheckLumaRow},
};

const int kCases = 600;

// Checks every slot of the named set's table against the C twin and the
// definition, and prints which of the slots are the set's own and which it
// takes from a set below it.
template <typename Table, size_t kSlots>
void CheckSet(const char* group, const KestKernelRegistry<Table>& registry, const std::string& name,
              const Table& table, const SlotCheck<Table> (&checks)[kSlots])
{
    Table c;
    ASSERT_TRUE(kernel_sets::TableOf(registry, "c", &c));
    // The table of the strongest set below this one that the CPU runs.
    Table below = {};
    const size_t index = kernel_sets::IndexOf(registry, name);
    bool hasBelow = false;
    for (size_t n = index; n-- > 0 && !hasBelow;)
        hasBelow = KestKernelTableOf(registry, n, KestCpuFeatures(), &below);
    std::string own, inherited;
    std::mt19937 rng(1234);
    for (const SlotCheck<Table>& check : checks) {
        SCOPED_TRACE(std::string(group) + " " + name + " " + check.slot);
        check.check(table, c, rng, kCases);
        if (testing::Test::HasFatalFailure())
            return;
        std::string& list = hasBelow && check.same(table, below) ? inherited : own;
        list += std::string(list.empty() ? "" : ", ") + check.slot;
    }
    printf("[ kernels  ] %s set %s: checked against the C twin and the definition: %s%s%s\n", group,
           name.c_str(), own.empty() ? "(no slot of its own)" : own.c_str(),
           inherited.empty() ? "" : "; from the sets below it: ", inherited.c_str());
}

class BlockMatchSlots : public testing::TestWithParam<std::string> {};

TEST_P(BlockMatchSlots, EverySlotAgreesWithItsCTwin)
{
    BlockMatchKernels k;
    KEST_TABLE_OR_SKIP(KestBlockMatchSets(), GetParam(), &k);
    CheckSet("block match", KestBlockMatchSets(), GetParam(), k, kBlockMatchChecks);
}

KEST_INSTANTIATE_FOR_SETS(BlockMatchSlots, KestBlockMatchSets());

class HalfLumaSlots : public testing::TestWithParam<std::string> {};

TEST_P(HalfLumaSlots, EverySlotAgreesWithItsCTwin)
{
    HalfLumaKernels k;
    KEST_TABLE_OR_SKIP(KestHalfLumaSets(), GetParam(), &k);
    CheckSet("half-scale extraction", KestHalfLumaSets(), GetParam(), k, kHalfLumaChecks);
}

KEST_INSTANTIATE_FOR_SETS(HalfLumaSlots, KestHalfLumaSets());

// ---- The registries ----

template <typename Table> void ExpectWellFormed(const KestKernelRegistry<Table>& registry)
{
    ASSERT_GE(registry.count, 1u);
    EXPECT_STREQ(registry.sets[0].name, "c");
    EXPECT_EQ(registry.sets[0].cpuFeatures, 0u);
    for (size_t n = 0; n < registry.count; ++n)
        for (size_t m = n + 1; m < registry.count; ++m)
            EXPECT_STRNE(registry.sets[n].name, registry.sets[m].name);
}

TEST(KernelRegistries, StartWithTheCSetAndNameEachSetOnce)
{
    ExpectWellFormed(KestBlockMatchSets());
    ExpectWellFormed(KestHalfLumaSets());
}

// Every set the build compiles is in some group's registry, and no other:
// the scalar-only build has the C sets alone.
TEST(KernelRegistries, HoldTheSetsTheBuildWasConfiguredWith)
{
    std::vector<std::string> configured = {"c"};
    std::string list = KEST_CONFIGURED_SETS;
    for (size_t at = 0; !list.empty() && at != std::string::npos;) {
        const size_t comma = list.find(',', at);
        configured.push_back(list.substr(at, comma == std::string::npos ? comma : comma - at));
        at = comma == std::string::npos ? comma : comma + 1;
    }
    std::vector<std::string> held = kernel_sets::Names(KestBlockMatchSets());
    for (const std::string& name : kernel_sets::Names(KestHalfLumaSets()))
        if (std::find(held.begin(), held.end(), name) == held.end())
            held.push_back(name);
    std::sort(configured.begin(), configured.end());
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, configured);
}

// The C set alone must fill every slot and state no over-read: it is the
// twin of every slot and reads exactly what it uses.
TEST(KernelRegistries, TheCSetFillsEverySlot)
{
    BlockMatchKernels b = {};
    KestBlockMatchSets().sets[0].fill(&b);
    EXPECT_TRUE(b.zeroSums && b.firstOverLimit && b.searchRows && b.copyBlock &&
                b.positionWithinLimit && b.rectSums && b.searchRun && b.flooredSad && b.erodedSad &&
                b.meanSamples && b.projections);
    EXPECT_EQ(b.zeroSumsOverRead + b.searchRowsOverRead + b.copyBlockOverRead + b.positionOverRead +
                  b.searchRunOverRead,
              0u);
    HalfLumaKernels h = {};
    KestHalfLumaSets().sets[0].fill(&h);
    EXPECT_TRUE(h.extractRow && h.meanRow && h.lumaRow);
    EXPECT_EQ(h.extractRowOverRead + h.meanRowOverRead + h.lumaRowOverRead, 0u);
}

template <typename Table> std::string Summary(const KestKernelRegistry<Table>& registry)
{
    std::string s;
    const size_t best = KestBestKernelSet(registry, KestCpuFeatures());
    for (size_t n = 0; n < registry.count; ++n) {
        const bool runs = KestKernelSetRuns(registry.sets[n], KestCpuFeatures());
        s += std::string(n ? ", " : "") + registry.sets[n].name +
             (runs ? (n == best ? " (the product's)" : "") : " (not on this CPU)");
    }
    return s;
}

// What the product runs is the strongest set this CPU has, as a whole.
TEST(KernelRegistries, TheProductTakesTheStrongestSetTheCpuRuns)
{
    const uint32_t cpu = KestCpuFeatures();
    BlockMatchKernels best = {};
    ASSERT_TRUE(KestKernelTableOf(KestBlockMatchSets(),
                                  KestBestKernelSet(KestBlockMatchSets(), cpu), cpu, &best));
    const BlockMatchKernels product = KestBlockMatchKernels();
    EXPECT_EQ(memcmp(&product, &best, sizeof best), 0);
    HalfLumaKernels bestHalf = {};
    ASSERT_TRUE(KestKernelTableOf(KestHalfLumaSets(), KestBestKernelSet(KestHalfLumaSets(), cpu),
                                  cpu, &bestHalf));
    const HalfLumaKernels productHalf = KestHalfLumaKernels();
    EXPECT_EQ(memcmp(&productHalf, &bestHalf, sizeof bestHalf), 0);
    printf("[ kernels  ] block match sets: %s\n", Summary(KestBlockMatchSets()).c_str());
    printf("[ kernels  ] half-scale extraction sets: %s\n", Summary(KestHalfLumaSets()).c_str());
}

// A registry of made-up sets over a two-slot table, to show the rules on
// any CPU: slots laid over the C set's in order, a set the CPU lacks never
// standing in for the one asked for.
struct ToyTable {
    int first;
    int second;
};
void ToyC(ToyTable* t)
{
    t->first = 1;
    t->second = 1;
}
void ToyA(ToyTable* t)
{
    t->first = 2;
}
void ToyB(ToyTable* t)
{
    t->second = 3;
}
const uint32_t kToyFeatureA = 1u << 20, kToyFeatureB = 1u << 21;
const KestKernelSet<ToyTable> kToySets[] = {
    {"c", 0, ToyC}, {"a", kToyFeatureA, ToyA}, {"b", kToyFeatureB, ToyB}};
const KestKernelRegistry<ToyTable> kToys = {kToySets, 3};

TEST(KernelRegistries, ASetsTableIsTheCSetsWithTheSetsUpToItLaidOver)
{
    ToyTable t = {};
    ASSERT_TRUE(KestKernelTableOf(kToys, 2, kToyFeatureA | kToyFeatureB, &t));
    EXPECT_EQ(t.first, 2);
    EXPECT_EQ(t.second, 3);
    // Set a is skipped where the CPU lacks it: b lies over c alone.
    t = {};
    ASSERT_TRUE(KestKernelTableOf(kToys, 2, kToyFeatureB, &t));
    EXPECT_EQ(t.first, 1);
    EXPECT_EQ(t.second, 3);
    t = {};
    ASSERT_TRUE(KestKernelTableOf(kToys, 1, kToyFeatureA | kToyFeatureB, &t));
    EXPECT_EQ(t.first, 2);
    EXPECT_EQ(t.second, 1);
}

TEST(KernelRegistries, ASetTheCpuLacksIsRefusedNotReplaced)
{
    ToyTable t = {7, 7};
    EXPECT_FALSE(KestKernelTableOf(kToys, 2, kToyFeatureA, &t));
    EXPECT_FALSE(KestKernelTableOf(kToys, 3, kToyFeatureA | kToyFeatureB, &t));
    EXPECT_EQ(t.first, 7);
    EXPECT_EQ(t.second, 7);
}

TEST(KernelRegistries, TheBestSetIsTheStrongestTheCpuRuns)
{
    EXPECT_EQ(KestBestKernelSet(kToys, 0), 0u);
    EXPECT_EQ(KestBestKernelSet(kToys, kToyFeatureA), 1u);
    EXPECT_EQ(KestBestKernelSet(kToys, kToyFeatureB), 2u);
    EXPECT_EQ(KestBestKernelSet(kToys, kToyFeatureA | kToyFeatureB), 2u);
}

// Callers that come together before the product's table exists all get the
// same table, and it is stored once (ThreadSanitizer watches the store).
TEST(KernelRegistries, FirstCallersTogetherGetOneTable)
{
    static KestKernelChoice<ToyTable> choice; // zero, as the library's are
    const int kThreads = 8;
    std::atomic<int> waiting(kThreads);
    std::vector<ToyTable> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            seen[t] = KestChosenKernels(&choice, kToys);
        });
    for (std::thread& t : threads)
        t.join();
    // Toy features are on no CPU: the C set.
    for (const ToyTable& t : seen) {
        EXPECT_EQ(t.first, 1);
        EXPECT_EQ(t.second, 1);
    }
    EXPECT_EQ(choice.state, 2);
    EXPECT_EQ(choice.table.first, 1);
}

#if KEST_KERNEL_SET_AVX2
// The CPU-features service agrees with the compiler's own detection, which
// also asks the OS whether it saves the registers.
TEST(CpuFeatures, AgreeWithTheCompilersDetection)
{
    __builtin_cpu_init();
    EXPECT_EQ((KestCpuFeatures() & kCpuSse2) != 0, __builtin_cpu_supports("sse2") != 0);
    EXPECT_EQ((KestCpuFeatures() & kCpuAvx2) != 0, __builtin_cpu_supports("avx2") != 0);
}
#endif

#if KEST_KERNEL_SET_NEON
// NEON is part of AArch64: the CPU-features service reports it with no
// question asked, and the product runs the NEON set of every group.
TEST(CpuFeatures, NeonOnEveryAarch64Cpu)
{
    EXPECT_NE(KestCpuFeatures() & kCpuNeon, 0u);
    const uint32_t cpu = KestCpuFeatures();
    EXPECT_STREQ(KestBlockMatchSets().sets[KestBestKernelSet(KestBlockMatchSets(), cpu)].name,
                 "neon");
    EXPECT_STREQ(KestHalfLumaSets().sets[KestBestKernelSet(KestHalfLumaSets(), cpu)].name, "neon");
}
#endif

} // namespace

// Half-scale frames and scenes for the block match's tests and benchmark.
#ifndef KEST_TESTS_BLOCK_FRAMES_H
#define KEST_TESTS_BLOCK_FRAMES_H

#include <stdint.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "aligned_bytes.h"
#include "block_match.h"
#include "block_match_internal.h"
#include "block_match_oracles.h"
#include "frame_history.h"

namespace block_frames {

// A half-scale frame whose allocation ends exactly kHalfLumaPadding bytes
// after its last sample, as the kernels require: any read further out is an
// out-of-bounds read that AddressSanitizer reports.
struct HalfFrame {
    uint32_t fw = 0;
    uint32_t fh = 0;
    uint32_t stride = 0;
    AlignedBytes bytes; // from a cache line on

    HalfFrame() = default;
    HalfFrame(uint32_t width, uint32_t height, uint32_t rowStride)
        : fw(width), fh(height), stride(rowStride)
    {
        size_t size = kHalfLumaPadding;
        if (fh > 0)
            size += static_cast<size_t>(fh - 1) * stride + fw;
        bytes.assign(size, 0);
    }
    uint8_t& at(uint32_t x, uint32_t y) { return bytes[static_cast<size_t>(y) * stride + x]; }
    uint8_t at(uint32_t x, uint32_t y) const { return bytes[static_cast<size_t>(y) * stride + x]; }
    const uint8_t* data() const { return bytes.data(); }
};

inline uint8_t Clamp255(int v)
{
    return static_cast<uint8_t>(std::min(255, std::max(0, v)));
}

// Per-sample randomness: xorshift64*, seeded from the scene's generator. Its
// state stays in a register, which keeps frame filling cheap under the
// sanitizers.
struct PixelRng {
    uint64_t state;
    explicit PixelRng(std::mt19937& rng) : state((static_cast<uint64_t>(rng()) << 32) | rng() | 1)
    {
    }
    uint32_t Next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return static_cast<uint32_t>((state * 2685821657736338717ull) >> 32);
    }
    uint8_t Byte() { return static_cast<uint8_t>(Next() >> 24); }
    // Uniform in [-amplitude, amplitude] (the tiny modulo bias does not matter here).
    int Noise(int amplitude)
    {
        return static_cast<int>(Next() % static_cast<uint32_t>(2 * amplitude + 1)) - amplitude;
    }
};

// Texture with some spatial structure (a coarse random field plus fine noise),
// so displaced positions give graded sums rather than all-random ones.
inline void FillTexture(HalfFrame& f, std::mt19937& rng, int fine)
{
    const uint32_t cell = 4;
    const uint32_t cw = f.fw / cell + 2, ch = f.fh / cell + 2;
    std::vector<int> grid(static_cast<size_t>(cw) * ch);
    PixelRng px(rng);
    for (int& g : grid)
        g = px.Byte();
    for (uint32_t y = 0; y < f.fh; ++y)
        for (uint32_t x = 0; x < f.fw; ++x) {
            const int a = grid[(y / cell) * cw + x / cell],
                      b = grid[(y / cell) * cw + x / cell + 1];
            const int c = grid[(y / cell + 1) * cw + x / cell];
            const int fx = static_cast<int>(x % cell), fy = static_cast<int>(y % cell);
            const int v = (a * (8 - fx - fy) + b * fx + c * fy) / 8 + (fine ? px.Noise(fine) : 0);
            f.at(x, y) = Clamp255(v);
        }
}

inline void FillRandom(HalfFrame& f, std::mt19937& rng)
{
    PixelRng px(rng);
    for (uint32_t y = 0; y < f.fh; ++y)
        for (uint32_t x = 0; x < f.fw; ++x)
            f.at(x, y) = px.Byte();
}

// ref(x, y) = cur(x - dx, y - dy): the content moved by (dx, dy), so a block
// at (x0, y0) of cur is found at (x0 + dx, y0 + dy). Uncovered samples take
// fill values.
inline void MakeShifted(const HalfFrame& cur, HalfFrame& ref, int dx, int dy, std::mt19937& rng)
{
    PixelRng px(rng);
    for (uint32_t y = 0; y < ref.fh; ++y)
        for (uint32_t x = 0; x < ref.fw; ++x) {
            const int sx = static_cast<int>(x) - dx, sy = static_cast<int>(y) - dy;
            const bool inside = sx >= 0 && sy >= 0 && sx < static_cast<int>(cur.fw) &&
                                sy < static_cast<int>(cur.fh);
            ref.at(x, y) = inside ? cur.at(sx, sy) : px.Byte();
        }
}

inline void AddNoise(HalfFrame& f, std::mt19937& rng, int amplitude)
{
    if (amplitude == 0)
        return;
    PixelRng px(rng);
    for (uint32_t y = 0; y < f.fh; ++y)
        for (uint32_t x = 0; x < f.fw; ++x)
            f.at(x, y) = Clamp255(f.at(x, y) + px.Noise(amplitude));
}

inline void AddOffset(HalfFrame& f, int offset)
{
    for (uint32_t y = 0; y < f.fh; ++y)
        for (uint32_t x = 0; x < f.fw; ++x)
            f.at(x, y) = Clamp255(f.at(x, y) + offset);
}

// A few rectangles of new content.
inline void AddLocalChanges(HalfFrame& f, std::mt19937& rng, int count)
{
    if (f.fw == 0 || f.fh == 0)
        return;
    std::uniform_int_distribution<int> any(0, 255);
    for (int n = 0; n < count; ++n) {
        const uint32_t x = std::uniform_int_distribution<uint32_t>(0, f.fw - 1)(rng);
        const uint32_t y = std::uniform_int_distribution<uint32_t>(0, f.fh - 1)(rng);
        const uint32_t w = std::uniform_int_distribution<uint32_t>(1, 12)(rng);
        const uint32_t h = std::uniform_int_distribution<uint32_t>(1, 12)(rng);
        const int v = any(rng);
        for (uint32_t yy = y; yy < std::min(f.fh, y + h); ++yy)
            for (uint32_t xx = x; xx < std::min(f.fw, x + w); ++xx)
                f.at(xx, yy) = Clamp255(v + (xx ^ yy) % 7);
    }
}

inline uint16_t Entry(uint32_t radius, uint32_t threshold)
{
    return static_cast<uint16_t>((threshold << 8) | radius);
}

inline BlockMatchInput InputOf(const HalfFrame& cur, const HalfFrame& ref, uint32_t frameWidth,
                               uint32_t frameHeight, uint32_t blockWidth, uint32_t blockHeight,
                               const std::vector<uint16_t>& map, std::vector<uint8_t>& scratch)
{
    BlockMatchInput in;
    in.current = cur.bytes.empty() ? nullptr : cur.data();
    in.reference = ref.bytes.empty() ? nullptr : ref.data();
    in.currentStride = cur.stride;
    in.referenceStride = ref.stride;
    in.grid = KestBlockGridOf(frameWidth, frameHeight, blockWidth, blockHeight);
    in.sensitivityMap = map.data();
    in.blockScratch = scratch.data();
    return in;
}

// An implementation of the whole test.
struct Variant {
    std::string name;
    std::function<int32_t(const BlockMatchInput&)> run;
};

inline int32_t RunScalar(const BlockMatchInput& in)
{
    return KestBlockMatchReference(in);
}

// The product path with one set's table.
inline Variant ProductWith(const std::string& setName, const BlockMatchKernels& k)
{
    return {"product-" + setName,
            [k](const BlockMatchInput& in) { return KestBlockMatchWith(k, in); }};
}

// What is checked beside the sets: the product's own entry (the strongest
// set the CPU runs) and, where it is built, the faithful scan-order kernel.
inline std::vector<Variant> EntryAndOracles()
{
    std::vector<Variant> v = {{"product", KestBlockMatch}};
#if KEST_KERNEL_SET_SSE2
    v.push_back({"scan-order-sse2", KestBlockMatchFaithful});
#endif
    return v;
}

} // namespace block_frames

#endif

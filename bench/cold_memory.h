// Frames that come from memory rather than the cache, and the plain reads of
// them that the stages are held against: shared by the benchmarks that
// measure cold.
#ifndef KEST_BENCH_COLD_MEMORY_H
#define KEST_BENCH_COLD_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "aligned_bytes.h"

namespace cold_memory {

// A small, fast generator: the frames take a few hundred million draws.
struct XorShift {
    uint64_t s;
    uint32_t operator()()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s >> 32);
    }
};

// count frames of one textured scene with fresh sensor noise (-2 .. +2) in
// each, as YUY2 (pixels 2 bytes each) or as luma alone (1 byte each), each
// followed by `padding` bytes; far more of them than a cache holds.
inline std::vector<AlignedBytes> NoisyScene(size_t count, uint32_t width, uint32_t height,
                                            bool yuy2, size_t padding, uint64_t seed)
{
    XorShift rng{seed};
    std::vector<uint8_t> texture(size_t(width) * height);
    for (uint8_t& t : texture)
        t = uint8_t(40 + rng() % 170);
    const size_t step = yuy2 ? 2 : 1;
    std::vector<AlignedBytes> frames(count, AlignedBytes(step * texture.size() + padding, 0x80));
    for (AlignedBytes& f : frames)
        for (size_t i = 0; i < texture.size(); ++i)
            f[step * i] = uint8_t(texture[i] + int(rng() % 5) - 2);
    return frames;
}

// n bytes (a multiple of 64) in order, each line with a prefetch `ahead`
// bytes on when that is not 0. The loads are the widest the CPU has (32 bytes
// with AVX2): fewer instructions per line keep more lines in flight, which is
// what a read from memory is bound by. The vector types are the compiler's
// own.
template <typename Vector> uint64_t ReadWith(const uint8_t* p, size_t n, size_t ahead)
{
    Vector a = {}, b = {};
    for (size_t i = 0; i < n; i += 2 * sizeof(Vector)) {
        if (ahead)
            __builtin_prefetch(reinterpret_cast<const void*>(uintptr_t(p + i) + ahead));
        Vector x, y;
        std::memcpy(&x, p + i, sizeof x);
        std::memcpy(&y, p + i + sizeof x, sizeof y);
        a ^= x;
        b ^= y;
    }
    a ^= b;
    uint64_t all = 0;
    for (size_t k = 0; k < sizeof(Vector) / 8; ++k)
        all ^= a[k];
    return all;
}

typedef uint64_t Vector16 __attribute__((vector_size(16)));

#if defined(__x86_64__)
typedef uint64_t Vector32 __attribute__((vector_size(32)));

__attribute__((target("avx2"))) inline uint64_t ReadAvx2(const uint8_t* p, size_t n, size_t ahead)
{
    return ReadWith<Vector32>(p, n, ahead);
}

inline uint64_t ReadBytes(const uint8_t* p, size_t n, size_t ahead)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? ReadAvx2(p, n, ahead) : ReadWith<Vector16>(p, n, ahead);
}
#else
inline uint64_t ReadBytes(const uint8_t* p, size_t n, size_t ahead)
{
    return ReadWith<Vector16>(p, n, ahead);
}
#endif

// The bytes the extraction reads of a YUY2 frame (2 x width of every second
// row; width a multiple of 32), each row with a prefetch of the row read
// rowsAhead rows later (none for 0).
inline uint64_t ReadExtractedBytes(const uint8_t* frame, uint32_t width, uint32_t height,
                                   uint32_t pitch, uint32_t rowsAhead)
{
    uint64_t sink = 0;
    for (uint32_t row = 0; row + 1 < height; row += 2) {
        const bool inside = row + 2 * rowsAhead + 1 < height;
        const size_t ahead = inside ? 2 * size_t(rowsAhead) * pitch : 0;
        sink += ReadBytes(frame + size_t(row) * pitch, 2 * size_t(width), ahead);
    }
    return sink;
}

} // namespace cold_memory

#endif

// Half-scale extraction of whole frames: the product entry (ExtractHalfLuma,
// the strongest set the CPU runs), every kernel set this CPU runs
// (HalfLuma_<set>, the C twin among them), and a memcpy of the bytes that the
// reduction reads (2*W bytes of every second row) as the memory-bound floor.
// All report the same byte count, so their bytes_per_second compare
// directly.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "aligned_bytes.h"
#include "half_luma.h"
#include "half_luma_kernels.h"
#include "kest_cpu.h"

namespace {

struct Frame {
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    AlignedBytes bytes;

    Frame(uint32_t w, uint32_t h) : width(w), height(h), pitch(2 * w), bytes((size_t)2 * w * h)
    {
        std::mt19937 rng(w * 31 + h);
        for (uint8_t& b : bytes)
            b = (uint8_t)rng();
    }
    // The bytes the reduction takes: 2*W16 of every second row.
    int64_t BytesTaken() const { return (int64_t)(height / 2) * 2 * (width & ~15u); }
};

typedef std::function<void(const uint8_t*, uint8_t*, uint32_t, uint32_t, uint32_t)> ExtractFn;

void Extract(benchmark::State& state, const ExtractFn& fn, uint32_t w, uint32_t h)
{
    Frame frame(w, h);
    AlignedBytes dst((size_t)(w / 2) * (h / 2) + 64);
    for (auto _ : state) {
        fn(frame.bytes.data(), dst.data(), frame.pitch, w, h);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * frame.BytesTaken());
}

void CopyRows(benchmark::State& state, uint32_t w, uint32_t h)
{
    Frame frame(w, h);
    size_t rowBytes = 2 * (size_t)(w & ~15u);
    AlignedBytes dst(rowBytes * (h / 2));
    for (auto _ : state) {
        for (size_t i = 0; i < h / 2; ++i)
            memcpy(dst.data() + i * rowBytes, frame.bytes.data() + 2 * i * frame.pitch, rowBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * frame.BytesTaken());
}

// Registered size by size so that the variants of a size sit together.
int RegisterAll()
{
    const KestKernelRegistry<HalfLumaKernels> registry = KestHalfLumaSets();
    const uint32_t sizes[][2] = {{720, 576}, {1920, 1080}};
    for (const auto& s : sizes) {
        std::string tag = "/" + std::to_string(s[0]) + "x" + std::to_string(s[1]);
        benchmark::RegisterBenchmark(("HalfLuma_product" + tag).c_str(), Extract,
                                     ExtractFn(ExtractHalfLuma), s[0], s[1]);
        for (size_t n = 0; n < registry.count; ++n) {
            HalfLumaKernels k = {};
            if (!KestKernelTableOf(registry, n, KestCpuFeatures(), &k)) {
                fprintf(stderr, "this CPU lacks the %s set: it is not run\n",
                        registry.sets[n].name);
                continue;
            }
            const ExtractFn fn = [k](const uint8_t* frame, uint8_t* dst, uint32_t pitch,
                                     uint32_t width, uint32_t height) {
                KestExtractHalfLumaWith(k, frame, dst, pitch, width, height);
            };
            benchmark::RegisterBenchmark(
                (std::string("HalfLuma_") + registry.sets[n].name + tag).c_str(), Extract, fn, s[0],
                s[1]);
        }
        benchmark::RegisterBenchmark(("MemcpyRowsRead" + tag).c_str(), CopyRows, s[0], s[1]);
    }
    return 0;
}
const int kRegistered = RegisterAll();

} // namespace

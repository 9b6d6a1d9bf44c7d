// The block match on a 720 x 576 frame (45 x 36 blocks of 8 x 8 samples):
// faithful scan-order kernel, the product path with every kernel set the CPU
// runs (product_<set>) and the scalar reference, for a static noisy scene, a
// globally shifted scene and a scene without any match, at R = 2, 7 and 39.
//
// "positions" counts the candidate positions the faithful scan order
// evaluates for the same call, so positions per second compare the variants
// directly (a faster search order shows up as more positions per second).
// cycles_per_position assumes the clock in clock_MHz, measured with a chain
// of dependent additions before the first benchmark (cpuinfo_MHz, the first
// "cpu MHz" of /proc/cpuinfo, is shown beside it). Timings on shared machines
// drift by 10 % and more: compare figures from one run, and with
// --benchmark_repetitions=N read the "min" aggregate of time and
// cycles_per_position (the least disturbed repetition).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "block_frames.h"
#include "block_match_internal.h"
#include "kest_cpu.h"

using namespace block_frames;

namespace {

const uint32_t kFrameWidth = 720, kFrameHeight = 576, kBlock = 16;
const uint32_t kColumns = kFrameWidth / kBlock, kRows = kFrameHeight / kBlock;
const uint32_t kThreshold = 8;

enum SceneKind { kStaticNoisy, kShifted, kNoMatch };
const char* const kSceneNames[] = {"static_noisy", "shifted", "no_match"};

// The clock while busy, from a chain of dependent additions (one per cycle);
// "cpu MHz" of /proc/cpuinfo is the nominal clock and misses boosting. 0
// (no cycle counts) where the chain is not written for the CPU.
double MeasuredMhz()
{
#if !defined(__x86_64__)
    return 0;
#else
    const uint64_t rounds = 100000000;
    uint64_t x = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t n = 0; n < rounds; ++n)
        __asm__ volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0" : "+r"(x));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 4.0 * static_cast<double>(rounds) / seconds / 1e6;
#endif
}

double CpuinfoMhz()
{
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line))
        if (line.rfind("cpu MHz", 0) == 0)
            return std::stod(line.substr(line.find(':') + 1));
    return 0;
}

struct Scene {
    HalfFrame cur, ref;
    std::vector<uint16_t> map;
    double positions = 0; // positions the faithful scan evaluates per call
};

// The faithful scan's positions for every tested block, each alone (it stops
// at its first match, or covers its whole window).
double FaithfulPositions(const Scene& s, bool allBlocks)
{
    std::vector<uint16_t> single(s.map.size(), Entry(40, 0));
    std::vector<uint8_t> scratch(64);
    uint64_t count = 0;
    BlockScanProbe probe;
    probe.context = &count;
    probe.onPosition = [](void* c, uint64_t, uint32_t, uint32_t, uint64_t) {
        ++*static_cast<uint64_t*>(c);
    };
    for (size_t b = 0; b < s.map.size(); ++b) {
        if ((s.map[b] & 0xFF) >= 40)
            continue;
        single[b] = s.map[b];
        const int32_t failed = KestBlockMatchReference(
            InputOf(s.cur, s.ref, kFrameWidth, kFrameHeight, kBlock, kBlock, single, scratch),
            &probe);
        single[b] = Entry(40, 0);
        if (failed && !allBlocks)
            break;
    }
    return static_cast<double>(count);
}

Scene MakeScene(SceneKind kind, uint32_t radius)
{
    std::mt19937 rng(99);
    Scene s;
    s.cur = HalfFrame(kFrameWidth / 2, kFrameHeight / 2, kFrameWidth / 2);
    s.ref = HalfFrame(kFrameWidth / 2, kFrameHeight / 2, kFrameWidth / 2);
    s.map.assign(kColumns * kRows, Entry(radius, kThreshold));
    FillTexture(s.cur, rng, 6);
    switch (kind) {
    case kStaticNoisy:
        s.ref.bytes = s.cur.bytes;
        AddNoise(s.ref, rng, 4);
        break;
    case kShifted:
        // Content moved 2 right and 1 down; border blocks (whose match would
        // lie outside the image) are ignored.
        MakeShifted(s.cur, s.ref, 2, 1, rng);
        AddNoise(s.ref, rng, 4);
        for (uint32_t i = 0; i < kRows; ++i)
            for (uint32_t j = 0; j < kColumns; ++j)
                if (i == 0 || j == 0 || i + 1 == kRows || j + 1 == kColumns)
                    s.map[i * kColumns + j] = Entry(40, 0);
        break;
    case kNoMatch:
        FillRandom(s.cur, rng);
        FillRandom(s.ref, rng);
        break;
    }
    return s;
}

// How a variant runs one frame: the first-block test, and the all-blocks
// walk, which the no-match scene is run through where a variant has one, so
// that every block is searched.
struct Runner {
    std::string name;
    std::function<int32_t(const BlockMatchInput&)> first;
    std::function<int32_t(const BlockMatchInput&, uint8_t*)> all; // empty: none
};

std::vector<Runner> Runners()
{
    std::vector<Runner> runners = {{"scalar", RunScalar, {}}};
#if KEST_KERNEL_SET_SSE2
    runners.push_back({"faithful_sse2", KestBlockMatchFaithful, KestBlockMatchAllFaithful});
#endif
    const KestKernelRegistry<BlockMatchKernels> registry = KestBlockMatchSets();
    for (size_t n = 0; n < registry.count; ++n) {
        BlockMatchKernels k = {};
        if (!KestKernelTableOf(registry, n, KestCpuFeatures(), &k)) {
            fprintf(stderr, "this CPU lacks the %s set: product_%s is not run\n",
                    registry.sets[n].name, registry.sets[n].name);
            continue;
        }
        runners.push_back({std::string("product_") + registry.sets[n].name,
                           [k](const BlockMatchInput& in) { return KestBlockMatchWith(k, in); },
                           [k](const BlockMatchInput& in, uint8_t* failed) {
                               return KestBlockMatchAllWith(k, in, failed);
                           }});
    }
    return runners;
}

void BenchBlockTest(benchmark::State& state, SceneKind kind, uint32_t radius, const Runner& runner)
{
    static const double cpuinfoMhz = CpuinfoMhz();
    static const double mhz = MeasuredMhz();
    const Scene s = MakeScene(kind, radius);
    const bool allBlocks = kind == kNoMatch && runner.all;
    const double positions = FaithfulPositions(s, allBlocks);
    std::vector<uint8_t> scratch(64);
    std::vector<uint8_t> failed(s.map.size());
    const BlockMatchInput in =
        InputOf(s.cur, s.ref, kFrameWidth, kFrameHeight, kBlock, kBlock, s.map, scratch);
    const int32_t expected = kind == kNoMatch ? 1 : 0;
    for (auto _ : state) {
        const int32_t result = allBlocks ? runner.all(in, failed.data()) : runner.first(in);
        benchmark::DoNotOptimize(result);
        if (result != expected) {
            state.SkipWithError("unexpected verdict");
            break;
        }
    }
    const double total = positions * static_cast<double>(state.iterations());
    state.counters["positions"] = benchmark::Counter(positions);
    state.counters["positions_per_s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
    state.counters["clock_MHz"] = benchmark::Counter(mhz);
    state.counters["cpuinfo_MHz"] = benchmark::Counter(cpuinfoMhz);
    if (mhz > 0)
        state.counters["cycles_per_position"] = benchmark::Counter(
            total / (mhz * 1e6), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

int RegisterAll()
{
    const uint32_t radii[] = {2, 7, 39};
    const std::vector<Runner> runners = Runners();
    for (int kind = 0; kind < 3; ++kind)
        for (uint32_t radius : radii)
            for (const Runner& runner : runners) {
                const std::string name = std::string("BlockTest/") + kSceneNames[kind] + "/R" +
                                         std::to_string(radius) + "/" + runner.name;
                benchmark::RegisterBenchmark(name.c_str(), BenchBlockTest,
                                             static_cast<SceneKind>(kind), radius, runner)
                    ->Unit(benchmark::kMicrosecond)
                    ->ComputeStatistics("min", [](const std::vector<double>& v) {
                        return *std::min_element(v.begin(), v.end());
                    });
            }
    return 0;
}

const int registered = RegisterAll();

} // namespace

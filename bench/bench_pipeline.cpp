// The whole per-frame cost for 1920x1080 frames with three full-frame regions
// (16x16 blocks, radius 2, threshold 8) on a static noisy scene:
//  - Pipeline/HostProcessFrame: host-thread time of one ProcessFrame through
//    the exported interface (reduction, store, three posts); the regions'
//    workers run meanwhile on their own threads.
//  - Pipeline/HostStoreFrame: the reduction and store alone, on one thread,
//    with source frames that come from memory rather than the cache.
//  - Pipeline/WorkerEvaluation: one region's evaluation of one frame (two
//    pins, the block match, two unpins), as a worker does it.
//  - Pipeline/OneCorePerFrame/sources:N: all of it on one thread (one store
//    and three evaluations), with the number of 25 fps streams one core
//    sustains; source frames from memory (N = 8) or from the cache (N = 1).
//  - Pipeline/ColdStore and Pipeline/ColdEvaluation: the stages alone on
//    frames from memory far larger than the caches, each iteration beside a
//    plain read of other frames as cold (the bytes the store reads of a
//    source frame; the two half-scale frames an evaluation compares), timed
//    with the thread's CPU clock: the counters give each stage in
//    microseconds and as a multiple of its cold read, and three regions that
//    share their sums (one after another) as a multiple of one region.
//  - Pipeline/ColdExtraction/<set>: the reduction alone with each kernel set
//    the CPU runs, into destinations as cold as the history's, beside the
//    same cold read.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "KestMotionDetect.h"
#include "block_match.h"
#include "cold_memory.h"
#include "frame_history.h"
#include "half_luma_kernels.h"
#include "kest_cpu.h"
#include "kest_platform.h"

namespace {

const uint32_t kWidth = 1920;
const uint32_t kHeight = 1080;
const uint32_t kPitch = kWidth * 2;
const uint32_t kColumns = kWidth / 16;
const uint32_t kRows = kHeight / 16;
const int64_t kFrameStep = 400000; // 40 ms
const int kFramesInScene = 8;

void Ignore(int32_t, FrameTime, int32_t, uint64_t) {}

// A few YUY2 frames of one textured scene with fresh sensor noise each.
std::vector<std::vector<uint8_t>> MakeFrames()
{
    std::mt19937 rng(7);
    std::vector<uint8_t> texture((size_t)kWidth * kHeight);
    for (auto& t : texture)
        t = (uint8_t)(40 + rng() % 170);
    std::vector<std::vector<uint8_t>> frames(kFramesInScene,
                                             std::vector<uint8_t>((size_t)kPitch * kHeight));
    for (auto& f : frames)
        for (size_t i = 0; i < texture.size(); ++i) {
            f[2 * i] = (uint8_t)(texture[i] + (int)(rng() % 5) - 2);
            f[2 * i + 1] = 0x80;
        }
    return frames;
}

const std::vector<std::vector<uint8_t>>& Frames()
{
    static const std::vector<std::vector<uint8_t>> frames = MakeFrames();
    return frames;
}

std::vector<uint16_t> FullMap()
{
    return std::vector<uint16_t>(kColumns * kRows, (8 << 8) | 2);
}

MotionRegionConfig Region(int32_t id, const std::vector<uint16_t>& map)
{
    MotionRegionConfig cfg = {};
    cfg.regionId = id;
    cfg.enable = 1;
    cfg.intervalMs = 40;
    cfg.holdSeconds = 2;
    cfg.blockWidth = 16;
    cfg.blockHeight = 16;
    cfg.sensitivityMap = map.data();
    cfg.sensitivityCount = (uint32_t)map.size();
    cfg.callback = Ignore;
    return cfg;
}

void HostProcessFrame(benchmark::State& state)
{
    const auto& frames = Frames();
    std::vector<uint16_t> map = FullMap();
    CKestBaseVideoProcessor* p = CreateVideoProcessor();
    p->Initialize(kWidth, kHeight);
    for (int32_t id = 1; id <= 3; ++id) {
        MotionRegionConfig cfg = Region(id, map);
        p->SetParam(VP_PARAM_MOTION_REGION, &cfg);
    }
    FrameTime t = 0;
    size_t i = 0;
    for (auto _ : state) {
        t += kFrameStep;
        p->SetParam(VP_PARAM_FRAME_TIME, &t);
        benchmark::DoNotOptimize(p->ProcessFrame(frames[i].data(), frames[i].size(), kPitch));
        i = (i + 1) % frames.size();
    }
    delete p;
    state.SetItemsProcessed(state.iterations());
}

struct OneThreadPipeline {
    CKestFrameHistory* history;
    std::vector<uint16_t> map = FullMap();
    std::vector<uint8_t> scratch = std::vector<uint8_t>(8 * 8);
    FrameTime t = 0;

    OneThreadPipeline() : history(CKestFrameHistory::Create(kWidth, kHeight))
    {
        history->SetSpan(540 * 10000);
        for (int i = 0; i < 20; ++i)
            Store(i);
    }
    ~OneThreadPipeline() { CKestFrameHistory::Destroy(history); }

    // sources: how many distinct source frames the stores cycle through; 8
    // (33 MB) come from memory, 1 stays in the cache as a frame that the host
    // has just written would.
    void Store(size_t i, size_t sources = kFramesInScene)
    {
        t += kFrameStep;
        const auto& f = Frames()[i % sources];
        history->StoreFrame(f.data(), t, kPitch);
    }

    int32_t Evaluate()
    {
        FramePair pair;
        history->PinFramePair(t, t - kFrameStep, PairShareRequest{0, 0, 0}, &pair);
        BlockMatchInput in = {pair.current,
                              pair.reference,
                              pair.stride,
                              pair.stride,
                              KestBlockGridOf(kWidth, kHeight, 16, 16),
                              map.data(),
                              scratch.data()};
        int32_t m = KestBlockMatch(in);
        history->UnpinFramePair(pair);
        return m;
    }
};

void WorkerEvaluation(benchmark::State& state)
{
    OneThreadPipeline pipe;
    int32_t motion = 0;
    for (auto _ : state)
        motion |= pipe.Evaluate();
    if (motion)
        state.SkipWithError("the static scene showed motion");
    state.SetItemsProcessed(state.iterations());
}

void HostStoreFrame(benchmark::State& state)
{
    OneThreadPipeline pipe;
    size_t i = 0;
    for (auto _ : state)
        pipe.Store(i++);
    state.SetItemsProcessed(state.iterations());
}

void OneCorePerFrame(benchmark::State& state)
{
    OneThreadPipeline pipe;
    const size_t sources = (size_t)state.range(0);
    size_t i = 0;
    for (auto _ : state) {
        pipe.Store(i++, sources);
        for (int region = 0; region < 3; ++region)
            benchmark::DoNotOptimize(pipe.Evaluate());
    }
    state.SetItemsProcessed(state.iterations());
    // One core's frames per second, divided by 25 frames per stream.
    state.counters["streams_25fps_per_core"] =
        benchmark::Counter((double)state.iterations() / 25.0, benchmark::Counter::kIsRate);
}

double ThreadSeconds()
{
    timespec t = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Far more than a last-level cache: 23 source frames (95 MB), 126 half-scale
// frames (65 MB) in 63 pairs.
const size_t kColdSources = 23;
const size_t kColdHalfFrames = 126;

volatile uint64_t g_sink;

void ColdStore(benchmark::State& state)
{
    const std::vector<AlignedBytes> sources =
        cold_memory::NoisyScene(kColdSources, kWidth, kHeight, true, 0, 7);
    CKestFrameHistory* history = CKestFrameHistory::Create(kWidth, kHeight);
    history->SetSpan(540 * 10000);
    FrameTime t = 0;
    double store = 0, reads[2] = {0, 0};
    uint64_t sink = 0, n = 0;
    for (auto _ : state) {
        // A frame stored now was last read 12 frames ago, 54 MB of frames
        // since; the one read now was stored 11 frames ago.
        const double t0 = ThreadSeconds();
        t += kFrameStep;
        history->StoreFrame(sources[n % kColdSources].data(), t, kPitch);
        const double t1 = ThreadSeconds();
        // The best floor of two prefetch distances, taken in turn.
        sink += cold_memory::ReadExtractedBytes(sources[(n + 11) % kColdSources].data(), kWidth,
                                                kHeight, kPitch, 1 + n % 2);
        store += t1 - t0;
        reads[n % 2] += ThreadSeconds() - t1;
        ++n;
    }
    g_sink = sink;
    CKestFrameHistory::Destroy(history);
    const double read = 2 * std::min(reads[0], reads[1]) / double(n);
    state.counters["store_us"] = 1e6 * store / double(n);
    state.counters["cold_read_us"] = 1e6 * read;
    state.counters["store_per_cold_read"] = store / double(n) / read;
}

// The reduction of a cold source frame into a destination of a ring as large
// as a history's (14 frames of 518 KB, last written 14 frames ago).
void ColdExtraction(benchmark::State& state, HalfLumaKernels k)
{
    const std::vector<AlignedBytes> sources =
        cold_memory::NoisyScene(kColdSources, kWidth, kHeight, true, 0, 7);
    std::vector<AlignedBytes> ring(14, AlignedBytes((size_t)kWidth * kHeight / 4));
    double extract = 0, reads[2] = {0, 0};
    uint64_t sink = 0, n = 0;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        KestExtractHalfLumaWith(k, sources[n % kColdSources].data(), ring[n % ring.size()].data(),
                                kPitch, kWidth, kHeight);
        const double t1 = ThreadSeconds();
        sink += cold_memory::ReadExtractedBytes(sources[(n + 11) % kColdSources].data(), kWidth,
                                                kHeight, kPitch, 1 + n % 2);
        extract += t1 - t0;
        reads[n % 2] += ThreadSeconds() - t1;
        ++n;
    }
    g_sink = sink;
    const double read = 2 * std::min(reads[0], reads[1]) / double(n);
    state.counters["extract_us"] = 1e6 * extract / double(n);
    state.counters["cold_read_us"] = 1e6 * read;
    state.counters["extract_per_cold_read"] = extract / double(n) / read;
}

int RegisterColdExtraction()
{
    const KestKernelRegistry<HalfLumaKernels> registry = KestHalfLumaSets();
    for (size_t n = 0; n < registry.count; ++n) {
        HalfLumaKernels k = {};
        if (!KestKernelTableOf(registry, n, KestCpuFeatures(), &k)) {
            fprintf(stderr, "this CPU lacks the %s set: it is not run\n", registry.sets[n].name);
            continue;
        }
        benchmark::RegisterBenchmark(
            (std::string("Pipeline/ColdExtraction/") + registry.sets[n].name).c_str(),
            ColdExtraction, k)
            ->Unit(benchmark::kMicrosecond);
    }
    return 0;
}
const int kColdExtractionRegistered = RegisterColdExtraction();

// Pairs of half-scale frames of a static noisy scene, each with the padding
// the history's frames carry.
std::vector<AlignedBytes> ColdHalfPairs()
{
    return cold_memory::NoisyScene(kColdHalfFrames, kWidth / 2, kHeight / 2, false,
                                   kHalfLumaPadding, 11);
}

// A share of sums as the history hands it out, with a processor's sharing.
struct Share {
    std::vector<uint8_t> bytes;
    CKestSumsSharing sharing;
    explicit Share(const BlockGrid& g) : bytes(KestSharedSumsBytes(g)) { sharing.Init(); }
    ~Share() { sharing.Release(); }
    SharedSums Fresh(const BlockGrid& g)
    {
        memset(bytes.data(), 0, KestSharedSumsClearBytes(g));
        return {bytes.data(), &sharing};
    }
};

void ColdEvaluation(benchmark::State& state)
{
    const std::vector<AlignedBytes> pool = ColdHalfPairs();
    const std::vector<uint16_t> map = FullMap();
    std::vector<uint8_t> scratch(8 * 8);
    const BlockGrid grid = KestBlockGridOf(kWidth, kHeight, 16, 16);
    Share share(grid);
    const size_t pairs = kColdHalfFrames / 2;
    double one = 0, three = 0, read = 0;
    uint64_t n = 0, sink = 0;
    int32_t motion = 0;
    for (auto _ : state) {
        auto input = [&](size_t pair) {
            const size_t a = 2 * ((3 * n + pair) % pairs);
            BlockMatchInput in = {pool[a].data(), pool[a + 1].data(), kWidth / 2,    kWidth / 2,
                                  grid,           map.data(),         scratch.data()};
            return in;
        };
        const double t0 = ThreadSeconds();
        motion |= KestBlockMatch(input(0));
        const double t1 = ThreadSeconds();
        BlockMatchInput shared = input(1);
        shared.shared = share.Fresh(grid);
        for (int region = 0; region < 3; ++region)
            motion |= KestBlockMatch(shared);
        const double t2 = ThreadSeconds();
        const BlockMatchInput other = input(2);
        sink += cold_memory::ReadBytes(other.current, (size_t)(kWidth / 2) * (kHeight / 2), 0);
        sink += cold_memory::ReadBytes(other.reference, (size_t)(kWidth / 2) * (kHeight / 2), 0);
        one += t1 - t0;
        three += t2 - t1;
        read += ThreadSeconds() - t2;
        ++n;
    }
    g_sink = sink;
    if (motion)
        state.SkipWithError("the static scene showed motion");
    state.counters["one_region_us"] = 1e6 * one / double(n);
    state.counters["three_sharing_us"] = 1e6 * three / double(n);
    state.counters["pair_read_us"] = 1e6 * read / double(n);
    state.counters["one_per_pair_read"] = one / read;
    state.counters["three_per_one"] = three / one;
}

} // namespace

BENCHMARK(ColdStore)->Name("Pipeline/ColdStore")->Unit(benchmark::kMicrosecond);
BENCHMARK(ColdEvaluation)->Name("Pipeline/ColdEvaluation")->Unit(benchmark::kMicrosecond);
BENCHMARK(HostProcessFrame)
    ->Name("Pipeline/HostProcessFrame")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(HostStoreFrame)->Name("Pipeline/HostStoreFrame")->Unit(benchmark::kMicrosecond);
BENCHMARK(WorkerEvaluation)->Name("Pipeline/WorkerEvaluation")->Unit(benchmark::kMicrosecond);
BENCHMARK(OneCorePerFrame)
    ->Name("Pipeline/OneCorePerFrame/sources")
    ->Arg(kFramesInScene)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

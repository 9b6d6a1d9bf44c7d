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
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "KestMotionDetect.h"
#include "block_match.h"
#include "frame_history.h"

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
        uint32_t cs = 0, rs = 0;
        const uint8_t* cur = history->PinFrameAt(t, &cs);
        const uint8_t* ref = history->PinFrameAt(t - kFrameStep, &rs);
        BlockMatchInput in = {
            cur, ref, cs, rs, KestBlockGridOf(kWidth, kHeight, 16, 16), map.data(), scratch.data()};
        int32_t m = KestBlockMatch(in);
        history->UnpinFrame(ref);
        history->UnpinFrame(cur);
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

} // namespace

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

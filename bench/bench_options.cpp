// What the detection options cost: one region's block match of one frame
// pair on the library's half-scale frames, with the policy each way of
// running asks for, side by side on the same pairs:
//
//   contract     every option off (a host that never uses the extension,
//                kest-motion --exact)
//   defaults     edge-aware and light-tolerant matching (kest-motion's
//                defaults)
//   every_block  the defaults with every block evaluated (kest-motion
//                --snapshots)
//
// on 768x576 frames (vtest.avi's size), 16x16 blocks, radius 2, threshold 8:
//
//   static_noise      a textured scene with fresh sensor noise: no motion
//   shake             the same moved by one half-scale sample right and up
//                     (2 pixels): the contract fails at the first edge block,
//                     the defaults match every block
//   shake_inner       the same without the outer ring of blocks, as a host of
//                     the contract leaves it out against the shake
//   light_step        the same 30 levels brighter: likewise
//   object_middle     a textured object in the middle: motion
//   object_first      the object over the first block, where the walk starts
//   cut               every block changed (a scene cut): motion at block 0
//   vtest_lawn        vtest.avi frames 100 to 139, each against the frame two
//                     before, on the empty lower-left lawn only: no motion
//   vtest_people      the same pairs on the whole frame: pedestrians
//
// The vtest scenes need ffmpeg and the clip ($KEST_CLIPS_DIR or
// /var/cache/kest-clips); they are left out without. Every benchmark runs 5
// times in random order unless --benchmark_repetitions says otherwise; the
// table at the end gives each scene's fastest repetition per way and the
// ratios to the contract.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "block_grid.h"
#include "block_match.h"
#include "half_luma.h"

namespace {

const uint32_t kWidth = 768, kHeight = 576, kBlock = 16;
const uint32_t kColumns = kWidth / kBlock, kRows = kHeight / kBlock;
const uint16_t kEntry = (8 << 8) | 2; // threshold 8, radius 2

using Luma = std::vector<uint8_t>; // kWidth x kHeight samples

// A frame pair as the history holds it: half-scale, with its padding.
struct HalfFrame {
    std::vector<uint8_t> samples;
};

HalfFrame HalfScale(const Luma& luma)
{
    std::vector<uint8_t> yuy2(size_t(kWidth) * kHeight * 2, 0x80);
    for (size_t i = 0; i < luma.size(); ++i)
        yuy2[2 * i] = luma[i];
    HalfFrame half;
    half.samples.assign(size_t(kWidth / 2) * (kHeight / 2) + kHalfLumaPadding, 0);
    ExtractHalfLuma(yuy2.data(), half.samples.data(), 2 * kWidth, kWidth, kHeight);
    return half;
}

struct Scene {
    std::string name;
    std::vector<HalfFrame> current, reference;
    std::vector<uint16_t> map;
};

uint32_t Hash(int32_t x, int32_t y, uint32_t seed)
{
    uint32_t v = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ seed * 83492791u;
    v ^= v >> 13;
    v *= 2654435761u;
    return v ^ (v >> 16);
}

// A smooth texture on a lattice of 2 pixels (one half-scale sample) seen
// with the camera moved by (dx, dy) lattice steps: the same scene, the
// content at the edges coming from beyond them.
Luma Texture(uint32_t seed, int dx = 0, int dy = 0)
{
    Luma t(size_t(kWidth) * kHeight);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x) {
            const int32_t X = int32_t(x / 2) - dx, Y = int32_t(y / 2) - dy;
            const uint32_t sum = Hash(X, Y, seed) % 160 + Hash(X + 1, Y, seed) % 160 +
                                 Hash(X, Y + 1, seed) % 160 + Hash(X + 1, Y + 1, seed) % 160;
            t[size_t(y) * kWidth + x] = uint8_t(40 + sum / 4);
        }
    return t;
}

Luma Noisy(const Luma& base, std::mt19937& rng, int offset = 0)
{
    Luma f(base.size());
    for (size_t i = 0; i < base.size(); ++i)
        f[i] = uint8_t(std::clamp(int(base[i]) + offset + int(rng() % 5) - 2, 0, 255));
    return f;
}

void PutObject(Luma& f, uint32_t x0, uint32_t y0, std::mt19937& rng)
{
    for (uint32_t y = y0; y < y0 + 48 && y < kHeight; ++y)
        for (uint32_t x = x0; x < x0 + 48 && x < kWidth; ++x)
            f[size_t(y) * kWidth + x] = uint8_t(rng() % 256);
}

Scene Synthetic(const std::string& name, const Luma& reference, const Luma& current)
{
    Scene s;
    s.name = name;
    s.reference.push_back(HalfScale(reference));
    s.current.push_back(HalfScale(current));
    s.map.assign(size_t(kColumns) * kRows, kEntry);
    return s;
}

std::vector<Scene> SyntheticScenes()
{
    std::mt19937 rng(20);
    const uint32_t seed = 7;
    const Luma base = Texture(seed);
    std::vector<Scene> scenes;
    scenes.push_back(Synthetic("static_noise", Noisy(base, rng), Noisy(base, rng)));
    scenes.push_back(Synthetic("shake", Noisy(base, rng), Noisy(Texture(seed, 1, -1), rng)));
    // What a host of the contract does against the shake at the edges:
    // leave the outer ring of blocks out.
    Scene inner = scenes.back();
    inner.name = "shake_inner";
    for (uint32_t r = 0; r < kRows; ++r)
        for (uint32_t c = 0; c < kColumns; ++c)
            if (r == 0 || c == 0 || r == kRows - 1 || c == kColumns - 1)
                inner.map[size_t(r) * kColumns + c] = kIgnoredEntry;
    scenes.push_back(inner);
    scenes.push_back(Synthetic("light_step", Noisy(base, rng), Noisy(base, rng, 30)));
    Luma middle = Noisy(base, rng);
    PutObject(middle, kWidth / 2 - 24, kHeight / 2 - 24, rng);
    scenes.push_back(Synthetic("object_middle", Noisy(base, rng), middle));
    Luma first = Noisy(base, rng);
    PutObject(first, 0, 0, rng);
    scenes.push_back(Synthetic("object_first", Noisy(base, rng), first));
    Luma cut(base.size());
    for (auto& v : cut)
        v = uint8_t(rng() % 256);
    scenes.push_back(Synthetic("cut", Noisy(base, rng), cut));
    return scenes;
}

// vtest.avi's frames 98 to 139 as grey luma, or none.
std::vector<Luma> VtestFrames()
{
    const char* dir = std::getenv("KEST_CLIPS_DIR");
    const std::string clip =
        std::string(dir && *dir ? dir : "/var/cache/kest-clips") + "/vtest.avi";
    const std::string command = "ffmpeg -nostdin -v error -i '" + clip +
                                "' -vf select='between(n\\,98\\,139)' -fps_mode passthrough "
                                "-f rawvideo -pix_fmt gray - 2>/dev/null";
    std::vector<Luma> frames;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return frames;
    for (Luma f(size_t(kWidth) * kHeight); std::fread(f.data(), 1, f.size(), pipe) == f.size();)
        frames.push_back(f);
    ::pclose(pipe);
    return frames;
}

void AddVtestScenes(std::vector<Scene>& scenes)
{
    const std::vector<Luma> frames = VtestFrames();
    if (frames.size() < 3) {
        std::fprintf(stderr, "bench_options: vtest.avi or ffmpeg missing; its scenes left out\n");
        return;
    }
    Scene people;
    people.name = "vtest_people";
    for (size_t k = 2; k < frames.size(); ++k) {
        people.current.push_back(HalfScale(frames[k]));
        people.reference.push_back(HalfScale(frames[k - 2]));
    }
    people.map.assign(size_t(kColumns) * kRows, kEntry);
    Scene lawn = people;
    lawn.name = "vtest_lawn";
    // Block columns 0 to 11, rows 22 to 35: x 0 to 191, y 352 to 575.
    for (uint32_t r = 0; r < kRows; ++r)
        for (uint32_t c = 0; c < kColumns; ++c)
            if (c > 11 || r < 22)
                lawn.map[size_t(r) * kColumns + c] = kIgnoredEntry;
    scenes.push_back(lawn);
    scenes.push_back(people);
}

const std::vector<Scene>& Scenes()
{
    static const std::vector<Scene> scenes = [] {
        std::vector<Scene> s = SyntheticScenes();
        AddVtestScenes(s);
        return s;
    }();
    return scenes;
}

struct Way {
    const char* name;
    BlockMatchPolicy policy;
};

std::vector<Way> Ways()
{
    BlockMatchPolicy defaults;
    defaults.edgeAware = true;
    defaults.lightTolerant = true;
    BlockMatchPolicy every = defaults;
    every.everyBlock = true;
    return {{"contract", BlockMatchPolicy()}, {"defaults", defaults}, {"every_block", every}};
}

void Evaluate(benchmark::State& state, const Scene& scene, const BlockMatchPolicy& policy)
{
    const BlockGrid grid = KestBlockGridOf(kWidth, kHeight, kBlock, kBlock);
    std::vector<uint8_t> scratch(size_t(grid.w) * grid.h);
    std::vector<uint8_t> bits((grid.Blocks() + 7) / 8);
    BlockMatchResult result;
    result.failedBits = bits.data();
    uint64_t motion = 0;
    size_t i = 0;
    for (auto _ : state) {
        BlockMatchInput in = {scene.current[i].samples.data(),
                              scene.reference[i].samples.data(),
                              kWidth / 2,
                              kWidth / 2,
                              grid,
                              scene.map.data(),
                              scratch.data()};
        motion += uint64_t(KestBlockMatchDetailed(in, policy, &result));
        benchmark::DoNotOptimize(result.failing);
        i = i + 1 < scene.current.size() ? i + 1 : 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["motion"] = double(motion) / double(state.iterations());
}

// Keeps the fastest repetition of every benchmark for the table.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const std::string name = run.run_name.function_name;
            const double us = run.GetAdjustedRealTime();
            auto found = fastest.find(name);
            if (found == fastest.end() || us < found->second)
                fastest[name] = us;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintTable() const
    {
        std::printf("\n%-14s %12s %12s %12s %18s %21s\n", "scene", "contract us", "defaults us",
                    "every us", "defaults/contract", "every_block/contract");
        for (const Scene& scene : Scenes()) {
            auto us = [&](const char* way) {
                auto found = fastest.find("Options/" + scene.name + "/" + way);
                return found == fastest.end() ? 0.0 : found->second;
            };
            const double c = us("contract"), d = us("defaults"), e = us("every_block");
            if (c <= 0)
                continue;
            std::printf("%-14s %12.2f %12.2f %12.2f %18.2f %21.2f\n", scene.name.c_str(), c, d, e,
                        d / c, e / c);
        }
    }

private:
    std::map<std::string, double> fastest;
};

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    bool repetitionsGiven = false;
    for (int i = 1; i < argc; ++i)
        repetitionsGiven |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    std::string repetitions = "--benchmark_repetitions=5";
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    if (!repetitionsGiven) {
        args.push_back(&repetitions[0]);
        args.push_back(&interleaving[0]);
    }
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    for (const Scene& scene : Scenes())
        for (const Way& way : Ways())
            benchmark::RegisterBenchmark(
                ("Options/" + scene.name + "/" + way.name).c_str(),
                [&scene, way](benchmark::State& state) { Evaluate(state, scene, way.policy); })
                ->Unit(benchmark::kMicrosecond);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintTable();
    benchmark::Shutdown();
    return 0;
}

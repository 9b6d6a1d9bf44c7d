// What the detection options cost, side by side on the same frames.
//
// Options/<scene>/<way>: one region's block match of one frame pair on the
// library's images (the half-scale frame, or the mean image and the
// reference's luma for the ways that compare it), with the policy each way
// asks for:
//
//   contract     every option off (a host that never uses the extension,
//                kest-motion --exact)
//   edge_light   edge-aware and light-tolerant matching (kest-motion's
//                defaults before the options for outdoor cameras)
//   ours         kest-motion's defaults: edge, light, the mean image,
//                half-pixel matching, noise floor 3, global displacement 4,
//                speck switch 4/16
//   ours_every   the same with every block evaluated (kest-motion
//                --snapshots, --heatmap)
//
// Library/<scene>/<way>: the whole library per frame through the exported
// factory, contract and ours: the reduction, the store, one region's
// evaluation and the wake of its worker, a wait for evaluation after each
// frame (as a host that waits would), as the process's CPU time per frame.
//
// Scenes, on 768x576 frames (vtest.avi's size), 16x16 blocks, radius 2,
// threshold 8, a textured scene with sensor noise of +-2:
//
//   static_noise   fresh noise only: no motion
//   shake_even     the camera moved by 2 pixels right and up
//   shake_odd      moved by 1 pixel right and 3 up
//   night          dark (x 0.35) with strong sensor noise (+-24)
//   snow           bright 3 x 3 flakes on 0.8 % of the positions, fresh each frame
//   light_step     30 levels brighter
//   object_middle  a textured object in the middle: motion
//   object_first   the object over the first block, where the walk starts
//   cut            every block changed (a scene cut): motion at block 0
//   vtest_lawn     vtest.avi frames 100 to 139, each against the frame two
//                  before, on the empty lower-left lawn only: no motion
//   vtest_people   the same pairs on the whole frame: pedestrians
//
// The Library scenes are sequences of such frames (a new shake, new noise,
// new flakes each frame), plus static_noise at 1920x1080.
//
// The vtest scenes need ffmpeg and the clip ($KEST_CLIPS_DIR or
// /var/cache/kest-clips); they are left out without. Every benchmark runs 5
// times in random order unless --benchmark_repetitions says otherwise; the
// tables at the end give each one's fastest repetition and the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KestMotionDetect.h"
#include "block_grid.h"
#include "block_match.h"
#include "half_luma.h"

namespace {

const uint32_t kWidth = 768, kHeight = 576, kBlock = 16;
const uint16_t kEntry = (8 << 8) | 2; // threshold 8, radius 2

// A luma frame of width x height samples.
struct Luma {
    uint32_t width = kWidth, height = kHeight;
    std::vector<uint8_t> y;
    Luma(uint32_t w = kWidth, uint32_t h = kHeight) : width(w), height(h), y(size_t(w) * h) {}
};

std::vector<uint8_t> Yuy2Of(const Luma& luma)
{
    std::vector<uint8_t> yuy2(luma.y.size() * 2, 0x80);
    for (size_t i = 0; i < luma.y.size(); ++i)
        yuy2[2 * i] = luma.y[i];
    return yuy2;
}

// A frame as the history holds it: the half-scale frame, the mean image and
// the luma plane, each with its padding.
struct Reduced {
    std::vector<uint8_t> point, mean, luma;
};

Reduced Reduce(const Luma& frame)
{
    const std::vector<uint8_t> yuy2 = Yuy2Of(frame);
    Reduced r;
    const size_t half = size_t(frame.width / 2) * (frame.height / 2) + kHalfLumaPadding;
    r.point.assign(half, 0);
    r.mean.assign(half, 0);
    r.luma.assign(KestLumaStride(frame.width) * KestLumaRows(frame.height) + kHalfLumaPadding, 0);
    KestReduceFrame(yuy2.data(), 2 * frame.width, frame.width, frame.height,
                    ReducedPlanes{r.point.data(), r.mean.data(), r.luma.data()});
    return r;
}

uint32_t Hash(int32_t x, int32_t y, uint32_t seed)
{
    uint32_t v = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ seed * 83492791u;
    v ^= v >> 13;
    v *= 2654435761u;
    return v ^ (v >> 16);
}

// A smooth texture seen with the camera moved by (dx, dy) pixels: the same
// scene, the content at the edges coming from beyond them.
Luma Texture(uint32_t seed, int dx = 0, int dy = 0, uint32_t w = kWidth, uint32_t h = kHeight)
{
    Luma t(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const int32_t X = (int32_t(x) - dx) / 3, Y = (int32_t(y) - dy) / 3;
            const uint32_t sum = Hash(X, Y, seed) % 160 + Hash(X + 1, Y, seed) % 160 +
                                 Hash(X, Y + 1, seed) % 160 + Hash(X + 1, Y + 1, seed) % 160;
            t.y[size_t(y) * w + x] = uint8_t(40 + sum / 4);
        }
    return t;
}

// Each sample times gain, plus offset and noise of +-amplitude.
Luma Noisy(const Luma& base, std::mt19937& rng, int amplitude = 2, int offset = 0, double gain = 1)
{
    Luma f = base;
    for (auto& v : f.y)
        v = uint8_t(std::clamp(
            int(v * gain) + offset + int(rng() % (2 * amplitude + 1)) - amplitude, 0, 255));
    return f;
}

void PutObject(Luma& f, uint32_t x0, uint32_t y0, std::mt19937& rng)
{
    for (uint32_t y = y0; y < y0 + 48 && y < f.height; ++y)
        for (uint32_t x = x0; x < x0 + 48 && x < f.width; ++x)
            f.y[size_t(y) * f.width + x] = uint8_t(rng() % 256);
}

void PutFlakes(Luma& f, std::mt19937& rng)
{
    for (uint32_t y = 0; y + 3 <= f.height; y += 3)
        for (uint32_t x = 0; x + 3 <= f.width; x += 3)
            if (rng() % 1000 < 8 * 9)
                for (uint32_t k = 0; k < 3; ++k)
                    for (uint32_t m = 0; m < 3; ++m)
                        f.y[size_t(y + k) * f.width + x + m] = 235;
}

// The frames of a nuisance, from the base texture: frame n of a sequence.
Luma NuisanceFrame(const std::string& name, uint32_t n, std::mt19937& rng, uint32_t w = kWidth,
                   uint32_t h = kHeight)
{
    const uint32_t seed = 7;
    if (name == "shake_even")
        return Noisy(Texture(seed, (n % 2) * 2, -int(n % 2) * 2, w, h), rng);
    if (name == "shake_odd") {
        static const int kShake[][2] = {{0, 0}, {1, -3}, {-2, 1}, {3, 2}};
        return Noisy(Texture(seed, kShake[n % 4][0], kShake[n % 4][1], w, h), rng);
    }
    if (name == "night")
        return Noisy(Texture(seed, 0, 0, w, h), rng, 24, 0, 0.35);
    Luma f = Noisy(Texture(seed, 0, 0, w, h), rng);
    if (name == "snow")
        PutFlakes(f, rng);
    return f;
}

// ---- One block match ----

struct Scene {
    std::string name;
    std::vector<Reduced> current, reference;
    std::vector<uint16_t> map;
};

Scene PairScene(const std::string& name, const Luma& reference, const Luma& current)
{
    Scene s;
    s.name = name;
    s.reference.push_back(Reduce(reference));
    s.current.push_back(Reduce(current));
    s.map.assign(size_t(kWidth / kBlock) * (kHeight / kBlock), kEntry);
    return s;
}

std::vector<Scene> SyntheticScenes()
{
    std::mt19937 rng(20);
    const Luma base = Texture(7);
    std::vector<Scene> scenes;
    for (const char* name : {"static_noise", "shake_even", "shake_odd", "night", "snow"})
        scenes.push_back(PairScene(name, NuisanceFrame(name, 0, rng), NuisanceFrame(name, 1, rng)));
    scenes.push_back(PairScene("light_step", Noisy(base, rng), Noisy(base, rng, 2, 30)));
    Luma middle = Noisy(base, rng);
    PutObject(middle, kWidth / 2 - 24, kHeight / 2 - 24, rng);
    scenes.push_back(PairScene("object_middle", Noisy(base, rng), middle));
    Luma first = Noisy(base, rng);
    PutObject(first, 0, 0, rng);
    scenes.push_back(PairScene("object_first", Noisy(base, rng), first));
    Luma cut;
    for (auto& v : cut.y)
        v = uint8_t(rng() % 256);
    scenes.push_back(PairScene("cut", Noisy(base, rng), cut));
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
    for (Luma f; std::fread(f.y.data(), 1, f.y.size(), pipe) == f.y.size();)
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
    const uint32_t columns = kWidth / kBlock, rows = kHeight / kBlock;
    Scene people;
    people.name = "vtest_people";
    for (size_t k = 2; k < frames.size(); ++k) {
        people.current.push_back(Reduce(frames[k]));
        people.reference.push_back(Reduce(frames[k - 2]));
    }
    people.map.assign(size_t(columns) * rows, kEntry);
    Scene lawn = people;
    lawn.name = "vtest_lawn";
    // Block columns 0 to 11, rows 22 to 35: x 0 to 191, y 352 to 575.
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < columns; ++c)
            if (c > 11 || r < 22)
                lawn.map[size_t(r) * columns + c] = kIgnoredEntry;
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
    bool mean; // compares the mean images, with the reference's luma
};

BlockMatchPolicy EdgeLight()
{
    BlockMatchPolicy p;
    p.edgeAware = p.lightTolerant = true;
    return p;
}

// kest-motion's defaults (host/region/region_options.h).
BlockMatchPolicy Ours()
{
    BlockMatchPolicy p = EdgeLight();
    p.noiseFloor = 3;
    p.halfPixel = true;
    p.globalShift = 4;
    p.speckShare = 4;
    return p;
}

std::vector<Way> Ways()
{
    BlockMatchPolicy every = Ours();
    every.everyBlock = true;
    return {{"contract", BlockMatchPolicy(), false},
            {"edge_light", EdgeLight(), false},
            {"ours", Ours(), true},
            {"ours_every", every, true}};
}

// The tolerant policy's room for a grid, as a detector keeps it.
struct Workspace {
    std::vector<uint8_t> window, pending;
    std::vector<uint64_t> projections;
    BlockMatchWorkspace parts;
    explicit Workspace(const BlockGrid& g)
        : window(KestWindowBytes(g)), pending(KestPendingBytes(g)),
          projections(KestProjectionBytes(g) / sizeof(uint64_t)), parts{window.data(),
                                                                        projections.data(),
                                                                        pending.data()}
    {
    }
};

void Evaluate(benchmark::State& state, const Scene& scene, const Way& way)
{
    const BlockGrid grid = KestBlockGridOf(kWidth, kHeight, kBlock, kBlock);
    std::vector<uint8_t> scratch(size_t(grid.w) * grid.h);
    std::vector<uint8_t> bits((grid.Blocks() + 7) / 8);
    Workspace workspace(grid);
    BlockMatchResult result;
    result.failedBits = bits.data();
    uint64_t motion = 0;
    size_t i = 0;
    for (auto _ : state) {
        const Reduced& cur = scene.current[i];
        const Reduced& ref = scene.reference[i];
        BlockMatchInput in = {way.mean ? cur.mean.data() : cur.point.data(),
                              way.mean ? ref.mean.data() : ref.point.data(),
                              kWidth / 2,
                              kWidth / 2,
                              grid,
                              scene.map.data(),
                              scratch.data()};
        if (way.mean) {
            in.referenceLuma = ref.luma.data();
            in.referenceLumaStride = KestLumaStride(kWidth);
            in.workspace = &workspace.parts;
        }
        motion += uint64_t(KestBlockMatchDetailed(in, way.policy, &result));
        benchmark::DoNotOptimize(result.failing);
        i = i + 1 < scene.current.size() ? i + 1 : 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["motion"] = double(motion) / double(state.iterations());
}

// ---- The whole library ----

const uint32_t kSequenceFrames = 8;

struct Sequence {
    std::string name;
    uint32_t width, height;
    std::vector<std::vector<uint8_t>> yuy2;
};

std::vector<Sequence> Sequences()
{
    std::vector<Sequence> list;
    for (const char* name : {"static_noise", "shake_odd", "night", "snow"}) {
        std::mt19937 rng(31);
        Sequence s{name, kWidth, kHeight, {}};
        for (uint32_t n = 0; n < kSequenceFrames; ++n)
            s.yuy2.push_back(Yuy2Of(NuisanceFrame(name, n, rng)));
        list.push_back(std::move(s));
    }
    std::mt19937 rng(32);
    Sequence big{"static_noise_1080p", 1920, 1080, {}};
    for (uint32_t n = 0; n < kSequenceFrames; ++n)
        big.yuy2.push_back(Yuy2Of(NuisanceFrame("static_noise", n, rng, 1920, 1080)));
    list.push_back(std::move(big));
    return list;
}

const std::vector<Sequence>& LibrarySequences()
{
    static const std::vector<Sequence> list = Sequences();
    return list;
}

void IgnoreMotion(int32_t, FrameTime, int32_t, uint64_t) {}

// The region's options as kest-motion sets them (none for the contract).
RegionDetectionOptions OptionsRecord(bool ours)
{
    RegionDetectionOptions o = {};
    o.size = sizeof o;
    o.regionId = 1;
    if (ours) {
        o.flags = VP_REGION_EDGE_AWARE | VP_REGION_LIGHT_TOLERANT | VP_REGION_MEAN_IMAGE |
                  VP_REGION_HALF_PIXEL;
        o.noiseFloor = 3;
        o.globalShift = 4;
        o.speckShare = 4;
    }
    return o;
}

// Frames 40 ms apart, compared with the one before; a wait after each, so
// that every frame's evaluation falls in its iteration.
void FeedLibrary(benchmark::State& state, const Sequence& seq, bool ours)
{
    CKestBaseVideoProcessor* p = CreateVideoProcessor();
    p->Initialize(seq.width, seq.height);
    std::vector<uint16_t> map(size_t(seq.width / kBlock) * (seq.height / kBlock), kEntry);
    MotionRegionConfig region = {};
    region.regionId = 1;
    region.enable = 1;
    region.intervalMs = 40;
    region.holdSeconds = 1;
    region.blockWidth = region.blockHeight = kBlock;
    region.sensitivityMap = map.data();
    region.sensitivityCount = uint32_t(map.size());
    region.callback = IgnoreMotion;
    p->SetParam(VP_PARAM_MOTION_REGION, &region);
    const RegionDetectionOptions options = OptionsRecord(ours);
    if (ours)
        p->SetParam(VP_PARAM_REGION_OPTIONS, &options);
    const EvaluationWait wait = {sizeof wait, VP_WAIT_FOREVER};
    FrameTime t = 0;
    size_t n = 0;
    for (auto _ : state) {
        t += 400000;
        p->SetParam(VP_PARAM_FRAME_TIME, &t);
        const std::vector<uint8_t>& f = seq.yuy2[n];
        p->ProcessFrame(f.data(), f.size(), 2 * seq.width);
        p->SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &wait);
        n = n + 1 < seq.yuy2.size() ? n + 1 : 0;
    }
    delete p;
    state.SetItemsProcessed(state.iterations());
}

// ---- The tables ----

// Keeps the fastest repetition of every benchmark for the tables.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const std::string name = run.run_name.function_name;
            const double us = run.GetAdjustedCPUTime();
            auto found = fastest.find(name);
            if (found == fastest.end() || us < found->second)
                fastest[name] = us;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double Us(const std::string& name) const
    {
        auto found = fastest.find(name);
        return found == fastest.end() ? 0.0 : found->second;
    }

    void PrintTables() const
    {
        std::printf("\nOne block match, CPU us (fastest repetition)\n");
        std::printf("%-14s %10s %10s %10s %10s %14s %14s\n", "scene", "contract", "edge_light",
                    "ours", "ours_every", "ours/contract", "ours/static");
        const double oursStatic = Us("Options/static_noise/ours");
        for (const Scene& scene : Scenes()) {
            auto us = [&](const char* way) { return Us("Options/" + scene.name + "/" + way); };
            const double c = us("contract"), e = us("edge_light"), o = us("ours"),
                         oe = us("ours_every");
            if (c <= 0)
                continue;
            std::printf("%-14s %10.2f %10.2f %10.2f %10.2f %14.2f %14.2f\n", scene.name.c_str(), c,
                        e, o, oe, o / c, oursStatic > 0 ? o / oursStatic : 0.0);
        }
        std::printf("\nThe whole library per frame, process CPU us (fastest repetition)\n");
        std::printf("%-20s %10s %10s %14s %14s\n", "scene", "contract", "ours", "ours/contract",
                    "ours/static");
        const double libStatic = Us("Library/static_noise/ours");
        for (const Sequence& seq : LibrarySequences()) {
            const double c = Us("Library/" + seq.name + "/contract"),
                         o = Us("Library/" + seq.name + "/ours");
            if (c <= 0)
                continue;
            std::printf("%-20s %10.2f %10.2f %14.2f %14.2f\n", seq.name.c_str(), c, o, o / c,
                        libStatic > 0 && seq.width == kWidth ? o / libStatic : 0.0);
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
                [&scene, way](benchmark::State& state) { Evaluate(state, scene, way); })
                ->Unit(benchmark::kMicrosecond);
    for (const Sequence& seq : LibrarySequences())
        for (bool ours : {false, true})
            benchmark::RegisterBenchmark(
                ("Library/" + seq.name + "/" + (ours ? "ours" : "contract")).c_str(),
                [&seq, ours](benchmark::State& state) { FeedLibrary(state, seq, ours); })
                ->Unit(benchmark::kMicrosecond)
                ->MeasureProcessCPUTime();
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintTables();
    benchmark::Shutdown();
    return 0;
}

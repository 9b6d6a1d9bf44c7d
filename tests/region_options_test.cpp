// Per-region detection options and the block report, through the exported
// factory: seeded synthetic scenes, each option set, the callbacks exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "KestMotionDetect.h"

namespace {

const uint32_t kWidth = 320, kHeight = 240; // 20 x 15 blocks of 16 x 16
const uint32_t kFw = kWidth / 2, kFh = kHeight / 2;
const uint32_t kColumns = kWidth / 16, kRows = kHeight / 16;
const int64_t kStep = 400000; // 40 ms
const uint32_t kFrames = 80;

enum class Scene {
    kStatic,
    kShake,
    kLightStep,
    kLightUp60,
    kLightDown60,
    kLightRamp,
    kFlicker,
    kObject
};

const char* SceneName(Scene s)
{
    switch (s) {
    case Scene::kStatic:
        return "static noise";
    case Scene::kShake:
        return "shake";
    case Scene::kLightStep:
        return "light step +30";
    case Scene::kLightUp60:
        return "light step +60";
    case Scene::kLightDown60:
        return "light step -60";
    case Scene::kLightRamp:
        return "light ramp";
    case Scene::kFlicker:
        return "one blinking block";
    case Scene::kObject:
        return "object enters, stops, leaves";
    }
    return "?";
}

// Scenes are drawn at half scale (the samples the library compares); every
// frame pixel of a 2 x 2 cell carries its sample. The background is a seeded
// texture a few samples larger than the frame, so that the whole picture can
// be shaken; every frame adds fresh sensor noise of +-1.
class SceneRenderer {
public:
    static const int kMargin = 4;

    explicit SceneRenderer(Scene scene) : scene_(scene), rng_(12345)
    {
        std::uniform_int_distribution<int> texture(40, 150);
        background_.resize((kFw + 2 * kMargin) * (kFh + 2 * kMargin));
        for (auto& v : background_)
            v = (uint8_t)texture(rng_);
        object_.resize(24 * 24);
        for (auto& v : object_)
            v = (uint8_t)(texture(rng_) + 60);
        // Every frame moves against the one before, by up to 2 samples each
        // way, horizontal and vertical signs alike and opposed.
        static const std::pair<int, int> kShake[] = {{-1, -1}, {1, 1}, {1, -1}, {-1, 1}};
        for (uint32_t k = 0; k < kFrames; ++k)
            shake_.push_back(kShake[k % 4]);
    }

    std::vector<uint8_t> Frame(uint32_t k)
    {
        std::uniform_int_distribution<int> noise(-1, 1);
        std::vector<uint8_t> yuy2((size_t)kWidth * kHeight * 2, 0x80);
        for (uint32_t y = 0; y < kFh; ++y) {
            for (uint32_t x = 0; x < kFw; ++x) {
                int v = Sample(k, x, y) + noise(rng_);
                v = std::min(255, std::max(0, v));
                for (uint32_t dy = 0; dy < 2; ++dy)
                    for (uint32_t dx = 0; dx < 2; ++dx)
                        yuy2[((size_t)(2 * y + dy) * kWidth + 2 * x + dx) * 2] = (uint8_t)v;
            }
        }
        return yuy2;
    }

    // The object's left sample column at frame k: it slides in from the left
    // edge over frames 10 to 25, stays until frame 55, and is gone from 56.
    static int ObjectX(uint32_t k) { return -20 + 4 * (int)(std::min<uint32_t>(k, 25) - 10); }
    static bool ObjectShown(uint32_t k) { return k >= 10 && k < 56; }
    static const int kObjectY = 40;

private:
    int Sample(uint32_t k, uint32_t x, uint32_t y) const
    {
        int ox = 0, oy = 0;
        if (scene_ == Scene::kShake) {
            ox = shake_[k].first;
            oy = shake_[k].second;
        }
        int v = background_[(y + kMargin + oy) * (kFw + 2 * kMargin) + x + kMargin + ox];
        switch (scene_) {
        case Scene::kLightStep:
            v += k >= 10 ? 30 : 0;
            break;
        // The largest steps the tolerance takes, clear of clipping: the
        // texture (40 to 150) and its noise stay inside 0 to 255 either way.
        case Scene::kLightUp60:
            v += k >= 10 ? 60 : 0;
            break;
        case Scene::kLightDown60:
            v += k >= 10 ? 0 : 60;
            break;
        case Scene::kLightRamp:
            v += 5 * (int)(std::min<uint32_t>(std::max<uint32_t>(k, 10), 30) - 10);
            break;
        case Scene::kFlicker:
            // One block blinks, one frame at a time, three times.
            if ((k == 11 || k == 31 || k == 51) && x / 8 == 5 && y / 8 == 5)
                v += 40;
            break;
        case Scene::kObject:
            if (ObjectShown(k)) {
                int ox2 = (int)x - ObjectX(k), oy2 = (int)y - kObjectY;
                if (ox2 >= 0 && ox2 < 24 && oy2 >= 0 && oy2 < 24)
                    v = object_[oy2 * 24 + ox2];
            }
            break;
        default:
            break;
        }
        return v;
    }

    Scene scene_;
    std::mt19937 rng_;
    std::vector<uint8_t> background_;
    std::vector<uint8_t> object_;
    std::vector<std::pair<int, int>> shake_;
};

struct Event {
    int32_t state;
    uint32_t frame;
    bool operator==(const Event& o) const { return state == o.state && frame == o.frame; }
};

std::ostream& operator<<(std::ostream& os, const Event& e)
{
    return os << "{" << e.state << " at frame " << e.frame << "}";
}

struct Recorder {
    std::mutex mutex;
    std::vector<Event> events;
    CKestBaseVideoProcessor* processor = nullptr;
    std::vector<RegionBlockReport> reports; // read from the callback
    std::vector<std::vector<uint8_t>> bitmaps;

    static void OnMotion(int32_t regionId, FrameTime time, int32_t state, uint64_t context)
    {
        Recorder* r = (Recorder*)(uintptr_t)context;
        RegionBlockReport report;
        std::memset(&report, 0, sizeof report);
        report.size = sizeof report;
        report.regionId = regionId;
        std::vector<uint8_t> bits((kColumns * kRows + 7) / 8, 0xEE);
        report.bitmap = bits.data();
        report.bitmapBytes = (uint32_t)bits.size();
        EXPECT_EQ(r->processor->GetParam(VP_PARAM_REGION_BLOCKS, &report), S_OK);
        EXPECT_EQ(report.time, time);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->events.push_back({state, (uint32_t)((time - kStep) / kStep)});
        r->reports.push_back(report);
        r->bitmaps.push_back(bits);
    }
};

struct ProcessorDeleter {
    void operator()(CKestBaseVideoProcessor* p) const { delete p; }
};
using Processor = std::unique_ptr<CKestBaseVideoProcessor, ProcessorDeleter>;

struct SceneRun {
    Recorder recorder;
    Processor processor;
};

// Feeds the scene's frames 40 ms apart, waiting after each for its
// evaluation, so that the callbacks do not depend on the machine's speed.
void RunScene(Scene scene, const RegionDetectionOptions* options, uint16_t intervalMs,
              SceneRun& run)
{
    run.processor.reset(CreateVideoProcessor());
    ASSERT_NE(run.processor, nullptr);
    CKestBaseVideoProcessor& p = *run.processor;
    run.recorder.processor = &p;
    p.Initialize(kWidth, kHeight);
    std::vector<uint16_t> map(kColumns * kRows, (uint16_t)((8 << 8) | 2)); // threshold 8, radius 2
    MotionRegionConfig region = {};
    region.regionId = 4;
    region.enable = 1;
    region.intervalMs = intervalMs;
    region.holdSeconds = 1;
    region.blockWidth = 16;
    region.blockHeight = 16;
    region.sensitivityMap = map.data();
    region.sensitivityCount = (uint32_t)map.size();
    region.callback = Recorder::OnMotion;
    region.context = (uint64_t)(uintptr_t)&run.recorder;
    ASSERT_EQ(p.SetParam(VP_PARAM_MOTION_REGION, &region), S_OK);
    if (options) {
        RegionDetectionOptions o = *options;
        o.regionId = 4;
        ASSERT_EQ(p.SetParam(VP_PARAM_REGION_OPTIONS, &o), S_OK);
    }
    SceneRenderer renderer(scene);
    EvaluationWait wait = {sizeof wait, VP_WAIT_FOREVER};
    for (uint32_t k = 0; k < kFrames; ++k) {
        std::vector<uint8_t> frame = renderer.Frame(k);
        FrameTime t = kStep + (FrameTime)k * kStep;
        p.SetParam(VP_PARAM_FRAME_TIME, &t);
        ASSERT_EQ(p.ProcessFrame(frame.data(), frame.size(), kWidth * 2), S_OK);
        ASSERT_EQ(p.SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &wait), S_OK);
    }
}

RegionDetectionOptions Options(uint32_t flags, uint32_t minBlocks = 0, uint32_t minDurationMs = 0)
{
    RegionDetectionOptions o = {};
    o.size = sizeof o;
    o.flags = flags;
    o.minFailingBlocks = minBlocks;
    o.minDurationMs = minDurationMs;
    return o;
}

struct ScenarioCase {
    Scene scene;
    const char* options;
    RegionDetectionOptions record;
    uint16_t intervalMs;
    std::vector<Event> expected;
};

const uint32_t kToolDefaults = VP_REGION_EDGE_AWARE | VP_REGION_LIGHT_TOLERANT;

TEST(RegionOptions, ScenarioTable)
{
    const RegionDetectionOptions contract = Options(0);
    const RegionDetectionOptions defaults = Options(kToolDefaults);
    const std::vector<ScenarioCase> cases = {
        // The contract: one failing block is motion, at once.
        {Scene::kStatic, "contract", contract, 40, {}},
        {Scene::kShake, "contract", contract, 40, {{1, 1}}},
        {Scene::kLightStep, "contract", contract, 40, {{1, 10}, {0, 36}}},
        {Scene::kLightUp60, "contract", contract, 40, {{1, 10}, {0, 36}}},
        {Scene::kLightDown60, "contract", contract, 40, {{1, 10}, {0, 36}}},
        {Scene::kLightRamp, "contract", contract, 400, {{1, 12}, {0, 64}}},
        {Scene::kFlicker, "contract", contract, 40, {{1, 11}, {0, 78}}},
        {Scene::kObject, "contract", contract, 40, {{1, 10}, {0, 51}, {1, 56}}},
        // The tool's defaults: shake, light and a flickering light are not
        // motion; the object still is, at the frame where it enters.
        {Scene::kStatic, "edge + light", defaults, 40, {}},
        {Scene::kShake, "edge + light", defaults, 40, {}},
        {Scene::kLightStep, "edge + light", defaults, 40, {}},
        {Scene::kLightUp60, "edge + light", defaults, 40, {}},
        {Scene::kLightDown60, "edge + light", defaults, 40, {}},
        {Scene::kLightRamp, "edge + light", defaults, 400, {}},
        {Scene::kFlicker, "edge + light", defaults, 40, {}},
        {Scene::kObject, "edge + light", defaults, 40, {{1, 10}, {0, 51}, {1, 56}}},
        // Each option alone.
        {Scene::kShake, "edge", Options(VP_REGION_EDGE_AWARE), 40, {}},
        {Scene::kLightStep, "light", Options(VP_REGION_LIGHT_TOLERANT), 40, {}},
        {Scene::kFlicker, "two blocks", Options(0, 2), 40, {}},
        {Scene::kObject, "two blocks", Options(0, 2), 40, {{1, 10}, {0, 51}, {1, 56}}},
        // 200 ms of failing evaluations: the object's entry counts from its
        // fifth moving frame; its leaving, one frame, does not count.
        {Scene::kObject, "200 ms", Options(0, 0, 200), 40, {{1, 15}, {0, 51}}},
        {Scene::kFlicker, "200 ms", Options(0, 0, 200), 40, {}},
        {Scene::kObject,
         "every block",
         Options(VP_REGION_EVERY_BLOCK),
         40,
         {{1, 10}, {0, 51}, {1, 56}}},
    };
    for (const ScenarioCase& c : cases) {
        SCOPED_TRACE(std::string(SceneName(c.scene)) + ", " + c.options);
        SceneRun run;
        RunScene(c.scene, &c.record, c.intervalMs, run);
        run.processor.reset();
        EXPECT_EQ(run.recorder.events, c.expected);
    }
}

// Where: the callback reads the report of the evaluation that made it. With
// every block evaluated, the bitmap holds every block the object touches
// (in the frame or the one before); without, the test stops at the first.
TEST(RegionOptions, BlockReportFromTheCallback)
{
    for (bool every : {false, true}) {
        SCOPED_TRACE(every ? "every block" : "contract");
        RegionDetectionOptions o = Options(every ? VP_REGION_EVERY_BLOCK : 0);
        SceneRun run;
        RunScene(Scene::kObject, &o, 40, run);
        run.processor.reset();
        ASSERT_FALSE(run.recorder.reports.empty());
        const RegionBlockReport& r = run.recorder.reports[0]; // the object enters at frame 10
        const std::vector<uint8_t>& bits = run.recorder.bitmaps[0];
        EXPECT_EQ(r.blocks, kColumns * kRows);
        EXPECT_EQ(r.complete, every ? 1u : 0u);
        // At frame 10 samples 0 to 3 of the object show, rows 40 to 63:
        // block column 0, block rows 5 to 7.
        uint32_t set = 0;
        for (uint32_t b = 0; b < kColumns * kRows; ++b)
            set += (bits[b / 8] >> (b % 8)) & 1;
        EXPECT_EQ(set, r.failingBlocks);
        EXPECT_EQ(r.firstColumn, 0u);
        EXPECT_EQ(r.lastColumn, 0u);
        EXPECT_EQ(r.firstRow, 5u);
        EXPECT_EQ(r.lastRow, every ? 7u : 5u);
        EXPECT_EQ(r.failingBlocks, every ? 3u : 1u);
    }
}

TEST(RegionOptions, RecordsAndResults)
{
    Processor p(CreateVideoProcessor());
    ASSERT_NE(p, nullptr);
    p->Initialize(kWidth, kHeight);
    RegionDetectionOptions o = Options(0);
    o.regionId = 9;
    EXPECT_EQ(p->SetParam(VP_PARAM_REGION_OPTIONS, &o), VP_E_NO_REGION);
    EXPECT_EQ(p->SetParam(VP_PARAM_REGION_OPTIONS, nullptr), E_POINTER);
    std::vector<uint16_t> map(kColumns * kRows, 0x0802);
    MotionRegionConfig region = {};
    region.regionId = 9;
    region.enable = 1;
    region.intervalMs = 40;
    region.blockWidth = 16;
    region.blockHeight = 16;
    region.sensitivityMap = map.data();
    region.sensitivityCount = (uint32_t)map.size();
    region.callback = [](int32_t, FrameTime, int32_t, uint64_t) {};
    ASSERT_EQ(p->SetParam(VP_PARAM_MOTION_REGION, &region), S_OK);
    EXPECT_EQ(p->SetParam(VP_PARAM_REGION_OPTIONS, &o), S_OK);
    RegionDetectionOptions small = o;
    small.size = 16;
    EXPECT_EQ(p->SetParam(VP_PARAM_REGION_OPTIONS, &small), E_INVALIDARG);
    RegionDetectionOptions unknownFlag = Options(0x80000000u);
    unknownFlag.regionId = 9;
    EXPECT_EQ(p->SetParam(VP_PARAM_REGION_OPTIONS, &unknownFlag), E_INVALIDARG);
    // A record from a later version is read as far as this one knows it.
    struct {
        RegionDetectionOptions options;
        uint32_t later[3];
    } grown = {o, {1, 2, 3}};
    grown.options.size = sizeof grown;
    EXPECT_EQ(p->SetParam(VP_PARAM_REGION_OPTIONS, &grown), S_OK);

    RegionBlockReport report;
    std::memset(&report, 0xCC, sizeof report);
    report.size = sizeof report;
    report.regionId = 9;
    report.bitmap = nullptr;
    EXPECT_EQ(p->GetParam(VP_PARAM_REGION_BLOCKS, &report), S_OK); // counts only
    EXPECT_EQ(report.blocks, kColumns * kRows);
    EXPECT_EQ(report.failingBlocks, 0u);
    EXPECT_EQ(report.time, INT64_MAX); // no evaluation yet
    uint8_t tooSmall[4];
    report.bitmap = tooSmall;
    report.bitmapBytes = sizeof tooSmall;
    EXPECT_EQ(p->GetParam(VP_PARAM_REGION_BLOCKS, &report), VP_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(report.blocks, kColumns * kRows);
    report.size = 60;
    EXPECT_EQ(p->GetParam(VP_PARAM_REGION_BLOCKS, &report), E_INVALIDARG);
    report.size = sizeof report;
    report.regionId = 10;
    EXPECT_EQ(p->GetParam(VP_PARAM_REGION_BLOCKS, &report), VP_E_NO_REGION);
    EXPECT_EQ(p->GetParam(VP_PARAM_REGION_BLOCKS, nullptr), E_POINTER);
    // SetParam does not read reports, GetParam does not set options.
    EXPECT_EQ(p->SetParam(VP_PARAM_REGION_BLOCKS, &report), S_FALSE);
    EXPECT_EQ(p->GetParam(VP_PARAM_REGION_OPTIONS, &o), S_FALSE);
}

} // namespace

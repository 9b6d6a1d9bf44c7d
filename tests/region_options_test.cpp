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

// The outdoor nuisances, drawn at full resolution (the mean image and its
// phases see every pixel): a smooth seeded texture a few pixels larger than
// the frame, sensor noise of +-1 on every pixel and frame, and the nuisance.
enum class Outdoor {
    kNight,      // dark, with strong sensor noise (+-14) on every pixel
    kSnow,       // bright 3 x 3 flakes on 4 % of the places, new every frame
    kShakeOdd,   // the camera moves by 1 to 5 pixels every frame, odd numbers
    kShakeEven,  // by 2 to 6 pixels every frame, even numbers
    kBlur,       // a 7 x 7 blur from frame 20 to 27 (focus hunting)
    kKeyframe,   // from frame 30 on every 4 x 4 cell its mean (a codec's keyframe)
    kWalker,     // the object of the scenes above, at night
    kSnowWalker, // the object in the snow
};

const char* OutdoorName(Outdoor s)
{
    switch (s) {
    case Outdoor::kNight:
        return "night noise";
    case Outdoor::kSnow:
        return "snow";
    case Outdoor::kShakeOdd:
        return "shake by odd pixels";
    case Outdoor::kShakeEven:
        return "shake by even pixels";
    case Outdoor::kBlur:
        return "blur episode";
    case Outdoor::kKeyframe:
        return "keyframe pulse";
    case Outdoor::kWalker:
        return "object at night";
    case Outdoor::kSnowWalker:
        return "object in the snow";
    }
    return "?";
}

class OutdoorRenderer {
public:
    static const int kMargin = 8;

    explicit OutdoorRenderer(Outdoor scene) : scene_(scene), rng_(54321)
    {
        // Cells of 5 pixels with values 40 to 200, smoothed: edges a shift
        // by one pixel changes.
        const uint32_t w = kWidth + 2 * kMargin, h = kHeight + 2 * kMargin;
        std::uniform_int_distribution<int> cell(40, 200);
        std::vector<int> cells((w / 5 + 2) * (h / 5 + 2));
        for (int& c : cells)
            c = cell(rng_);
        texture_.resize(size_t(w) * h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                texture_[size_t(y) * w + x] = cells[(y / 5) * (w / 5 + 2) + x / 5];
        Smooth(texture_, w, h);
        // A person's coat in the picture: smooth, brighter than most of
        // the scene (a texture of single pixels would be speckle to the
        // eroded differences).
        object_.resize(48 * 48);
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 48; ++x)
                object_[y * 48 + x] = (uint8_t)(190 + (x + y) / 4);
    }

    std::vector<uint8_t> Frame(uint32_t k)
    {
        const uint32_t w = kWidth + 2 * kMargin;
        int ox = 0, oy = 0;
        if (scene_ == Outdoor::kShakeOdd || scene_ == Outdoor::kShakeEven) {
            // From one frame to the next the picture moves by (3, -1), (-5,
            // 3), (3, 1), (-1, -3) pixels, or (4, -2), (-6, 2), (4, 2), (-2,
            // -2): beyond the radius of 2 samples (4 pixels) now and then,
            // within the global displacement's 4 samples.
            static const int kOdd[][2] = {{0, 0}, {3, -1}, {-2, 2}, {1, 3}};
            static const int kEven[][2] = {{0, 0}, {4, -2}, {-2, 0}, {2, 2}};
            const int(*table)[2] = scene_ == Outdoor::kShakeOdd ? kOdd : kEven;
            ox = table[k % 4][0];
            oy = table[k % 4][1];
        }
        std::vector<int> luma(size_t(kWidth) * kHeight);
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x)
                luma[size_t(y) * kWidth + x] = texture_[(y + kMargin + oy) * w + x + kMargin + ox];
        if (scene_ == Outdoor::kBlur && k >= 20 && k < 28)
            for (int pass = 0; pass < 3; ++pass)
                Smooth(luma, kWidth, kHeight);
        if (scene_ == Outdoor::kKeyframe && k >= 30)
            Requantise(luma);
        const bool walker = scene_ == Outdoor::kWalker || scene_ == Outdoor::kSnowWalker;
        if (walker && SceneRenderer::ObjectShown(k))
            PutObject(luma, 2 * SceneRenderer::ObjectX(k), 2 * SceneRenderer::kObjectY);
        const bool night = scene_ == Outdoor::kNight || scene_ == Outdoor::kWalker;
        std::uniform_int_distribution<int> noise(night ? -14 : -1, night ? 14 : 1);
        for (int& v : luma)
            v = (night ? v * 2 / 5 : v) + noise(rng_);
        if (scene_ == Outdoor::kSnow || scene_ == Outdoor::kSnowWalker)
            PutFlakes(luma);
        std::vector<uint8_t> yuy2((size_t)kWidth * kHeight * 2, 0x80);
        for (size_t i = 0; i < luma.size(); ++i)
            yuy2[2 * i] = (uint8_t)std::min(255, std::max(0, luma[i]));
        return yuy2;
    }

private:
    // A 3 x 3 box over the inside pixels.
    static void Smooth(std::vector<int>& f, uint32_t w, uint32_t h)
    {
        std::vector<int> out = f;
        for (uint32_t y = 1; y + 1 < h; ++y)
            for (uint32_t x = 1; x + 1 < w; ++x) {
                int sum = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        sum += f[(y + dy) * w + x + dx];
                out[size_t(y) * w + x] = sum / 9;
            }
        f = out;
    }

    // Each 4 x 4 cell of the picture replaced by its mean, as a codec's
    // keyframe at a low bit rate makes it.
    static void Requantise(std::vector<int>& f)
    {
        for (uint32_t y = 0; y + 4 <= kHeight; y += 4)
            for (uint32_t x = 0; x + 4 <= kWidth; x += 4) {
                int sum = 0;
                for (uint32_t k = 0; k < 4; ++k)
                    for (uint32_t m = 0; m < 4; ++m)
                        sum += f[(y + k) * kWidth + x + m];
                for (uint32_t k = 0; k < 4; ++k)
                    for (uint32_t m = 0; m < 4; ++m)
                        f[(y + k) * kWidth + x + m] = sum / 16;
            }
    }

    void PutObject(std::vector<int>& luma, int x0, int y0) const
    {
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 48; ++x)
                if (x0 + x >= 0 && x0 + x < (int)kWidth && y0 + y < (int)kHeight)
                    luma[size_t(y0 + y) * kWidth + x0 + x] = object_[y * 48 + x];
    }

    void PutFlakes(std::vector<int>& luma)
    {
        std::uniform_int_distribution<int> place(0, 999);
        for (uint32_t y = 0; y + 3 <= kHeight; y += 3)
            for (uint32_t x = 0; x + 3 <= kWidth; x += 3)
                if (place(rng_) < 40)
                    for (uint32_t k = 0; k < 3; ++k)
                        for (uint32_t m = 0; m < 3; ++m)
                            luma[size_t(y + k) * kWidth + x + m] = 240;
    }

    Outdoor scene_;
    std::mt19937 rng_;
    std::vector<int> texture_;
    std::vector<uint8_t> object_;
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
template <typename Renderer>
void RunFrames(Renderer& renderer, const RegionDetectionOptions* options, uint16_t intervalMs,
               SceneRun& run);

void RunScene(Scene scene, const RegionDetectionOptions* options, uint16_t intervalMs,
              SceneRun& run)
{
    SceneRenderer renderer(scene);
    RunFrames(renderer, options, intervalMs, run);
}

void RunOutdoor(Outdoor scene, const RegionDetectionOptions* options, uint16_t intervalMs,
                SceneRun& run)
{
    OutdoorRenderer renderer(scene);
    RunFrames(renderer, options, intervalMs, run);
}

template <typename Renderer>
void RunFrames(Renderer& renderer, const RegionDetectionOptions* options, uint16_t intervalMs,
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

// kest-motion's defaults: the tool's edge and light, the mean image and its
// phases, noise floor 3, the global displacement within 4 samples, the speck
// switch at 4/16.
RegionDetectionOptions Outdoors(uint32_t minDurationMs = 0)
{
    RegionDetectionOptions o =
        Options(kToolDefaults | VP_REGION_MEAN_IMAGE | VP_REGION_HALF_PIXEL, 0, minDurationMs);
    o.noiseFloor = 3;
    o.globalShift = 4;
    o.speckShare = 4;
    return o;
}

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
        {Scene::kObject, "outdoors", Outdoors(), 40, {{1, 10}, {0, 51}, {1, 56}}},
        {Scene::kShake, "outdoors", Outdoors(), 40, {}},
        {Scene::kLightStep, "outdoors", Outdoors(), 40, {}},
        {Scene::kFlicker, "outdoors", Outdoors(), 40, {}},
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

struct OutdoorCase {
    Outdoor scene;
    const char* options;
    RegionDetectionOptions record;
    std::vector<Event> expected;
};

// Each nuisance under the contract, the tool's former defaults (edge and
// light), its defaults and those with 200 ms of failing evaluations; each
// option alone where it is the one that takes a nuisance away.
TEST(RegionOptions, OutdoorScenarioTable)
{
    const RegionDetectionOptions contract = Options(0);
    const RegionDetectionOptions edgeLight = Options(kToolDefaults);
    const RegionDetectionOptions outdoors = Outdoors(), patient = Outdoors(200);
    RegionDetectionOptions floorOnly = Options(VP_REGION_MEAN_IMAGE);
    floorOnly.noiseFloor = 3;
    RegionDetectionOptions halfPixelOnly = Options(VP_REGION_EDGE_AWARE | VP_REGION_HALF_PIXEL);
    RegionDetectionOptions shiftOnly = halfPixelOnly;
    shiftOnly.globalShift = 4;
    // A host compiled with the record's first version sends 20 bytes: the
    // fields after them are not its, and the region takes none.
    RegionDetectionOptions firstVersion = outdoors;
    firstVersion.size = 20;
    RegionDetectionOptions specksOnly = Options(VP_REGION_MEAN_IMAGE);
    specksOnly.noiseFloor = 3;
    specksOnly.speckShare = 4;
    const std::vector<OutdoorCase> cases = {
        {Outdoor::kNight, "contract", contract, {{1, 1}}},
        {Outdoor::kNight, "edge + light", edgeLight, {{1, 1}}},
        {Outdoor::kNight, "mean + floor", floorOnly, {}},
        {Outdoor::kNight, "outdoors", outdoors, {}},
        {Outdoor::kSnow, "contract", contract, {{1, 1}}},
        {Outdoor::kSnow, "mean + floor", floorOnly, {{1, 1}}},
        {Outdoor::kSnow, "mean + floor + specks", specksOnly, {}},
        {Outdoor::kSnow, "outdoors", outdoors, {}},
        {Outdoor::kSnow, "outdoors in a record of the first version", firstVersion, {{1, 1}}},
        {Outdoor::kShakeOdd, "edge + light", edgeLight, {{1, 1}}},
        {Outdoor::kShakeOdd, "edge + half-pixel", halfPixelOnly, {{1, 2}}},
        {Outdoor::kShakeOdd, "edge + half-pixel + shift", shiftOnly, {}},
        {Outdoor::kShakeOdd, "outdoors", outdoors, {}},
        {Outdoor::kShakeEven, "edge + light", edgeLight, {{1, 2}}},
        {Outdoor::kShakeEven, "outdoors", outdoors, {}},
        {Outdoor::kBlur, "contract", contract, {{1, 20}, {0, 54}}},
        {Outdoor::kBlur, "outdoors", outdoors, {{1, 20}, {0, 54}}},
        {Outdoor::kBlur, "outdoors + 200 ms", patient, {}},
        {Outdoor::kKeyframe, "contract", contract, {{1, 30}, {0, 56}}},
        {Outdoor::kKeyframe, "outdoors", outdoors, {}},
        {Outdoor::kWalker, "outdoors", outdoors, {{1, 10}, {0, 51}, {1, 56}}},
        // The object's entry fails every evaluation from frame 10: 200 ms of
        // them at frame 15; its leaving, one evaluation, does not count.
        {Outdoor::kWalker, "outdoors + 200 ms", patient, {{1, 15}, {0, 51}}},
    };
    for (const OutdoorCase& c : cases) {
        SCOPED_TRACE(std::string(OutdoorName(c.scene)) + ", " + c.options);
        SceneRun run;
        RunOutdoor(c.scene, &c.record, 40, run);
        run.processor.reset();
        EXPECT_EQ(run.recorder.events, c.expected);
    }
}

// In the snow the speck switch decides with eroded differences, and the
// report shows what they found: the object, not the flakes. With every
// block evaluated and the plain differences, nearly every block fails.
TEST(RegionOptions, TheReportShowsTheBlocksOfTheRuleThatDecided)
{
    RegionDetectionOptions eroded = Outdoors();
    eroded.flags |= VP_REGION_EVERY_BLOCK;
    RegionDetectionOptions plain = eroded;
    plain.speckShare = 0;
    SceneRun withSwitch, without;
    RunOutdoor(Outdoor::kSnowWalker, &eroded, 40, withSwitch);
    RunOutdoor(Outdoor::kSnowWalker, &plain, 40, without);
    withSwitch.processor.reset();
    without.processor.reset();
    ASSERT_FALSE(withSwitch.recorder.reports.empty());
    ASSERT_FALSE(without.recorder.reports.empty());
    EXPECT_EQ(withSwitch.recorder.events[0], (Event{1, 10}));
    const RegionBlockReport& r = withSwitch.recorder.reports[0];
    EXPECT_EQ(r.complete, 1u);
    // The object's first 4 samples show at frame 10: in block column 0,
    // block rows 5 to 7, as in the scenes above.
    EXPECT_GE(r.failingBlocks, 1u);
    EXPECT_LE(r.failingBlocks, 3u);
    EXPECT_EQ(r.firstColumn, 0u);
    EXPECT_EQ(r.lastColumn, 0u);
    EXPECT_GE(r.firstRow, 5u);
    EXPECT_LE(r.lastRow, 7u);
    EXPECT_EQ(without.recorder.events[0], (Event{1, 1}));
    EXPECT_GT(without.recorder.reports[0].failingBlocks, kColumns * kRows / 4);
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

    // Values above their ranges are taken as their largest.
    RegionDetectionOptions large = Outdoors();
    large.regionId = 9;
    large.noiseFloor = 1000;
    large.globalShift = 1000;
    large.speckShare = 1000;
    EXPECT_EQ(p->SetParam(VP_PARAM_REGION_OPTIONS, &large), S_OK);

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

namespace {

// With the mean image a store reads every row below 2 (H / 2): a buffer
// that holds only the rows of the contract's image is refused, while the
// region asks for the mean, and taken again once it no longer does.
TEST(RegionOptions, TheMeanImageNeedsEveryRowOfTheFrame)
{
    Processor p(CreateVideoProcessor());
    ASSERT_NE(p, nullptr);
    p->Initialize(kWidth, kHeight);
    std::vector<uint16_t> map(kColumns * kRows, 0x0802);
    MotionRegionConfig region = {};
    region.regionId = 3;
    region.enable = 1;
    region.intervalMs = 40;
    region.blockWidth = region.blockHeight = 16;
    region.sensitivityMap = map.data();
    region.sensitivityCount = (uint32_t)map.size();
    region.callback = [](int32_t, FrameTime, int32_t, uint64_t) {};
    ASSERT_EQ(p->SetParam(VP_PARAM_MOTION_REGION, &region), S_OK);
    const uint32_t pitch = 2 * kWidth;
    const uint64_t contractBytes = 2 * (uint64_t)(kHeight / 2 - 1) * pitch + 2 * kWidth;
    const uint64_t meanBytes = (2 * (uint64_t)(kHeight / 2) - 1) * pitch + 2 * kWidth;
    std::vector<uint8_t> frame(meanBytes, 0x80);
    EXPECT_EQ(p->ProcessFrame(frame.data(), contractBytes, pitch), S_OK);
    RegionDetectionOptions o = Outdoors();
    o.regionId = 3;
    ASSERT_EQ(p->SetParam(VP_PARAM_REGION_OPTIONS, &o), S_OK);
    EXPECT_EQ(p->ProcessFrame(frame.data(), contractBytes, pitch), S_FALSE);
    EXPECT_EQ(p->ProcessFrame(frame.data(), meanBytes - 1, pitch), S_FALSE);
    EXPECT_EQ(p->ProcessFrame(frame.data(), meanBytes, pitch), S_OK);
    RegionDetectionOptions contract = Options(0);
    contract.regionId = 3;
    ASSERT_EQ(p->SetParam(VP_PARAM_REGION_OPTIONS, &contract), S_OK);
    EXPECT_EQ(p->ProcessFrame(frame.data(), contractBytes, pitch), S_OK);
}

} // namespace

// Parts of kest-motion that the binary tests see only indirectly: frame
// times, the millisecond and wall-clock text, the map file reader, when a
// scan waits for evaluation, that snapshots show the library's verdicts, and
// how regions and their detection options reach the library.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>

#include "KestMotionDetect.h"
#include "event_log.h"
#include "frame_clock.h"
#include "pictures.h"
#include "region_fit.h"
#include "region_map.h"
#include "region_report.h"
#include "region_setup.h"
#include "snapshot.h"
#include "tool_picture.h"
#include "tool_run.h"

namespace {

using kest_tool::FrameClock;

TEST(ToolFrameClock, TimesAreHundredNanosecondTicks)
{
    EXPECT_EQ(FrameClock(10, 1).TimeOf(1), 1000000);
    EXPECT_EQ(FrameClock(25, 1).TimeOf(25), 10000000);
    EXPECT_EQ(FrameClock(15, 1).TimeOf(1), 666667); // rounded to the nearest tick
    // 30000/1001: exact every 30 frames, never drifting.
    EXPECT_EQ(FrameClock(30000, 1001).TimeOf(30), 10010000);
    EXPECT_EQ(FrameClock(30000, 1001).TimeOf(30 * 100000), int64_t(1001) * 1000000 * 100000 / 100);
}

TEST(ToolFormatWall, IsIso8601Utc)
{
    EXPECT_EQ(kest_tool::FormatWall(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(kest_tool::FormatWall(1798182600123456), "2026-12-25T07:10:00.123Z");
    // Before 1970 the fraction counts forward from its second.
    EXPECT_EQ(kest_tool::FormatWall(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(kest_tool::FormatWall(-1000001), "1969-12-31T23:59:58.999Z");
}

TEST(ToolFormatMs, IsExactAndShort)
{
    struct {
        int64_t ticks;
        const char* text;
    } cases[] = {
        {0, "0"},
        {1, "0.0001"},
        {10000, "1"},
        {12400000, "1240"},
        {12405000, "1240.5"},
        {-15000, "-1.5"},
        {12345, "1.2345"},
        {6666667, "666.6667"},
        {15000, "1.5"},
        {-5, "-0.0005"},
        {INT64_MIN, "-922337203685477.5808"},
        {INT64_MAX, "922337203685477.5807"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kest_tool::FormatMs(c.ticks), c.text) << c.ticks;
}

TEST(ToolMapText, EntriesDefaultsAndComments)
{
    kest_tool::RegionOptions region;
    region.threshold = 9;
    kest_tool::BlockGrid grid;
    grid.columns = 3;
    grid.rows = 2;
    std::vector<uint16_t> map;
    std::string error;
    ASSERT_TRUE(kest_tool::ParseMapText("# comment\n\n 0/0  39/20 - # tail\n5 2/3 -\n", region,
                                        grid, map, error))
        << error;
    std::vector<uint16_t> expected = {0x0000, 0x1427, 0x00FF, 0x0905, 0x0302, 0x00FF};
    EXPECT_EQ(map, expected);
}

TEST(ToolMapText, RefusesWhatIsNotAnEntry)
{
    kest_tool::RegionOptions region;
    kest_tool::BlockGrid grid;
    grid.columns = 1;
    grid.rows = 1;
    for (const char* text : {"40", "1/21", "-1", "1/", "/2", "1/2/3", "x", "1000", "", "1\n1\n"}) {
        std::vector<uint16_t> map;
        std::string error;
        EXPECT_FALSE(kest_tool::ParseMapText(text, region, grid, map, error)) << "'" << text << "'";
        EXPECT_FALSE(error.empty());
    }
}

// The bounds of a map file hold to the byte and to the line: the largest
// grid's map is taken, with a comment line for every row and "\r\n" line
// ends, and one byte or one line more is refused.
TEST(ToolMapText, BoundsAreThoseOfTheLargestGrid)
{
    kest_tool::RegionOptions region;
    kest_tool::BlockGrid grid;
    grid.columns = kest_tool::kMapRowsMax;
    grid.rows = kest_tool::kMapRowsMax;
    std::string row;
    for (uint32_t c = 0; c < grid.columns; ++c)
        row += "39/20   ";
    ASSERT_EQ(row.size(), kest_tool::kMapLineBytesMax);
    std::string text;
    for (uint32_t r = 0; r < grid.rows; ++r)
        text += "# row " + std::to_string(r) + "\r\n" + row + "\r\n";
    std::vector<uint16_t> map;
    std::string error;
    ASSERT_TRUE(kest_tool::ParseMapText(text, region, grid, map, error)) << error;
    EXPECT_EQ(map.size(), grid.Blocks());
    EXPECT_FALSE(kest_tool::ParseMapText(text + "\n", region, grid, map, error));
    EXPECT_EQ(error, "more than 4096 lines");
    EXPECT_FALSE(kest_tool::ParseMapText("# x\n" + row + " \n", region, grid, map, error));
    EXPECT_EQ(error, "line 2 is longer than 16384 bytes");
}

// A region is fitted to every frame size again: a rect that reaches past
// the new grid, or a min-blocks above the blocks it then tests, leaves the
// region out at that size with the rule it breaks; at a size it fits, its
// map is that size's grid.
TEST(ToolRegionFit, EachSizeChecksTheRegionAgainstItsGrid)
{
    kest_tool::RegionOptions wide, whole;
    std::string error;
    ASSERT_TRUE(kest_tool::ParseRegion("id=4,rect=0:0:39:29,min-blocks=400", wide, error));
    ASSERT_TRUE(kest_tool::ParseRegion("id=5,min-blocks=300", whole, error));
    std::vector<kest_tool::FittedRegion> large = kest_tool::FitRegions({wide, whole}, 640, 480);
    ASSERT_EQ(large.size(), 2u);
    EXPECT_TRUE(large[0].fits) << large[0].why;
    EXPECT_EQ(large[0].map.size(), 40u * 30u);
    EXPECT_TRUE(large[1].fits) << large[1].why;
    std::vector<kest_tool::FittedRegion> small = kest_tool::FitRegions({wide, whole}, 320, 240);
    EXPECT_FALSE(small[0].fits);
    EXPECT_TRUE(small[0].map.empty());
    EXPECT_EQ(small[0].why.find("--region id=4: rect reaches past the grid of 20x15 blocks"), 0u)
        << small[0].why;
    EXPECT_TRUE(small[1].fits) << small[1].why;
    EXPECT_FALSE(kest_tool::FitRegion(whole, 256, 240).fits) << "16x15 = 240 blocks < 300";
}

} // namespace

namespace {

// ---- Snapshots show the library's own verdicts ----------------------------
//
// The red blocks of a snapshot are the library's report of the evaluation
// that made the callback. The fixture is one where drawing anything but that
// report goes wrong: at a width that is not a multiple of 16 the library's
// reduction leaves the last half-scale samples of every row at 0 and a
// block's search reaches into them, so a reduction of the tool's own (it once
// had one) found matches that the library does not.

const uint32_t kOddW = 72, kOddH = 32; // 4 x 2 blocks of 16; 8 pixels in no block

uint8_t TextureAt(uint32_t x, uint32_t y)
{
    uint32_t v = (x * 73856093u) ^ (y * 19349663u);
    v ^= v >> 13;
    return uint8_t(40 + (v * 2654435761u >> 24) % 170);
}

// The scene moved 4 pixels (2 half-scale samples) to the left.
std::vector<uint8_t> OddFrame(uint32_t shift)
{
    std::vector<uint8_t> f(size_t(kOddW) * kOddH * 2, 128);
    for (uint32_t y = 0; y < kOddH; ++y)
        for (uint32_t x = 0; x < kOddW; ++x)
            f[(size_t(y) * kOddW + x) * 2] = TextureAt(x + shift, y);
    return f;
}

// A processor with one region over the odd frame; every callback reaches
// onCallback with the processor.
struct OddRun {
    std::mutex mutex;
    std::vector<int32_t> states;
    std::function<void(CKestBaseVideoProcessor&, FrameTime, int32_t)> onCallback;
    CKestBaseVideoProcessor* processor = nullptr;

    static void Callback(int32_t, FrameTime time, int32_t state, uint64_t context)
    {
        OddRun* run = reinterpret_cast<OddRun*>(context);
        {
            std::lock_guard<std::mutex> lock(run->mutex);
            run->states.push_back(state);
        }
        if (run->onCallback)
            run->onCallback(*run->processor, time, state);
    }

    // Compares current with reference (100 ms before) through region 1.
    void Compare(const kest_tool::RegionOptions& region, const std::vector<uint16_t>& map,
                 const std::vector<uint8_t>& reference, const std::vector<uint8_t>& current)
    {
        processor = CreateVideoProcessor();
        processor->Initialize(kOddW, kOddH);
        const kest_tool::RegionSetup setup = kest_tool::SetUpRegion(
            *processor, region, map, &OddRun::Callback, reinterpret_cast<uint64_t>(this));
        EXPECT_EQ(setup.regionResult, S_OK);
        EXPECT_EQ(setup.optionsResult, S_OK);
        FrameTime t = 0;
        processor->SetParam(VP_PARAM_FRAME_TIME, &t);
        EXPECT_EQ(processor->ProcessFrame(reference.data(), reference.size(), 2 * kOddW), S_OK);
        t = 1000000;
        processor->SetParam(VP_PARAM_FRAME_TIME, &t);
        EXPECT_EQ(processor->ProcessFrame(current.data(), current.size(), 2 * kOddW), S_OK);
        delete processor; // every queued time is evaluated first
        processor = nullptr;
    }
};

// Edge-aware and light-tolerant on the half-scale frame: the texture is a
// new random value every pixel, which the mean image and the speck switch
// would take as noise.
kest_tool::RegionOptions OddRegion()
{
    kest_tool::RegionOptions region;
    region.intervalMs = 100;
    region.holdSeconds = 1;
    region.meanImage = region.halfPixel = false;
    region.noiseFloor = region.globalShift = region.speckShare = 0;
    return region;
}

// The library's verdict on one block: a region that tests only that block
// reports motion exactly when the block finds no match.
bool LibrarySeesMotionIn(uint64_t block, const std::vector<uint8_t>& reference,
                         const std::vector<uint8_t>& current, const kest_tool::BlockGrid& grid)
{
    std::vector<uint16_t> map(size_t(grid.Blocks()), VP_IGNORED_ENTRY);
    map[size_t(block)] = VP_SENSITIVITY_ENTRY(2, 2);
    OddRun run;
    run.Compare(OddRegion(), map, reference, current);
    return run.states == std::vector<int32_t>{1};
}

TEST(ToolSnapshot, RedBlocksAreTheLibrarysReportOfTheEvaluation)
{
    const std::vector<uint8_t> reference = OddFrame(0), current = OddFrame(4);
    kest_tool::RegionOptions region = OddRegion();
    region.everyBlock = true; // as --snapshots has it
    const kest_tool::BlockGrid grid = kest_tool::GridOf(region, kOddW, kOddH);
    ASSERT_EQ(grid.columns, 4u);
    ASSERT_EQ(grid.rows, 2u);
    std::vector<uint16_t> map(size_t(grid.Blocks()), VP_SENSITIVITY_ENTRY(2, 2));
    std::vector<bool> library;
    for (uint64_t b = 0; b < grid.Blocks(); ++b)
        library.push_back(LibrarySeesMotionIn(b, reference, current, grid));
    // The fixture has both kinds: the left-hand blocks find the moved
    // texture, the right-hand ones search into the samples left at 0.
    EXPECT_FALSE(library[0]);
    EXPECT_TRUE(library[3]);

    // The tool's way: the callback reads the report and hands it over.
    tool_test::TempDir dir;
    kest_tool::SnapshotRegion s;
    s.id = 1;
    s.intervalMs = 100;
    s.grid = grid;
    s.map = map;
    kest_tool::SnapshotWriter writer(dir.path, kOddW, kOddH, 10, {s});
    std::string error;
    ASSERT_TRUE(writer.Start(error)) << error;
    writer.Keep(0, 0, reference.data(), 2 * kOddW);
    writer.Keep(1, 1000000, current.data(), 2 * kOddW);
    OddRun run;
    kest_tool::FailingBlocks reported;
    run.onCallback = [&](CKestBaseVideoProcessor& p, FrameTime time, int32_t state) {
        ASSERT_EQ(kest_tool::ReadFailingBlocks(p, 1, reported), S_OK);
        EXPECT_EQ(reported.time, time);
        writer.OnMotionStart(0, time, state ? &reported : nullptr);
    };
    run.Compare(region, map, reference, current);
    ASSERT_EQ(run.states, std::vector<int32_t>{1});
    EXPECT_TRUE(reported.complete);
    ASSERT_EQ(writer.Finish().written, 1u);
    tool_test::Picture picture;
    ASSERT_TRUE(tool_test::ReadPng(dir.File("region1-frame000001.png"), picture));
    const uint32_t cell = 8 * kest_tool::kSnapshotScale; // 8 half-scale samples a block
    uint32_t failing = 0;
    for (uint32_t r = 0; r < grid.rows; ++r) {
        for (uint32_t c = 0; c < grid.columns; ++c) {
            size_t x = c * cell + cell / 2, y = kest_tool::kCaptionHeight + r * cell + cell / 2;
            const uint8_t* p = picture.At(x, y);
            bool red = p[0] > p[1] + 60 && p[0] > p[2] + 60;
            EXPECT_EQ(red, library[r * grid.columns + c]) << "block " << c << "," << r;
            failing += library[r * grid.columns + c] ? 1 : 0;
        }
    }
    EXPECT_EQ(reported.failing, failing);
}

// ---- Regions and their detection options -----------------------------------

TEST(ToolRegionOptions, KeysDefaultsAndTheContract)
{
    const uint32_t kMean = VP_REGION_MEAN_IMAGE | VP_REGION_HALF_PIXEL;
    const uint32_t kDefaults = VP_REGION_EDGE_AWARE | VP_REGION_LIGHT_TOLERANT | kMean;
    const std::string kNoOutdoor = "mean=off,half-pixel=off,noise-floor=0,shake=0,specks=0";
    struct {
        std::string text;
        bool exact;
        bool needed;
        uint32_t flags, minBlocks, minDurationMs, floor, shift, specks;
    } cases[] = {
        {"id=1", false, true, kDefaults, 1, 0, 3, 4, 4},
        {"edge=off", false, true, VP_REGION_LIGHT_TOLERANT | kMean, 1, 0, 3, 4, 4},
        {"light=off,edge=on", false, true, VP_REGION_EDGE_AWARE | kMean, 1, 0, 3, 4, 4},
        {"half-pixel=off", false, true, kDefaults & ~VP_REGION_HALF_PIXEL, 1, 0, 3, 4, 4},
        // Half-pixel matching compares the mean images.
        {"mean=off", false, true, kDefaults, 1, 0, 3, 4, 4},
        {"noise-floor=5,shake=8,specks=16", false, true, kDefaults, 1, 0, 5, 8, 16},
        {"edge=off,light=off," + kNoOutdoor, false, false, 0, 1, 0, 0, 0, 0},
        {"edge=off,light=off," + kNoOutdoor + ",min-blocks=3", false, true, 0, 3, 0, 0, 0, 0},
        {"edge=off,light=off," + kNoOutdoor + ",min-duration=1500", false, true, 0, 1, 1500, 0, 0,
         0},
        {"edge=off,light=off," + kNoOutdoor + ",noise-floor=2", false, true, 0, 1, 0, 2, 0, 0},
        {"edge=off,light=off," + kNoOutdoor + ",min-blocks=1,min-duration=0", false, false, 0, 1, 0,
         0, 0, 0},
        {"every-block=on", false, true, kDefaults | VP_REGION_EVERY_BLOCK, 1, 0, 3, 4, 4},
        {"id=2", true, false, 0, 1, 0, 0, 0, 0},
        {"every-block=on", true, true, VP_REGION_EVERY_BLOCK, 1, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + (c.exact ? " --exact" : ""));
        kest_tool::RegionOptions region;
        std::string error;
        ASSERT_TRUE(kest_tool::ParseRegion(c.text, region, error)) << error;
        if (c.exact)
            kest_tool::UseContract(region);
        EXPECT_EQ(kest_tool::NeedsDetectionOptions(region), c.needed);
        const RegionDetectionOptions record = kest_tool::DetectionOptionsRecord(region);
        EXPECT_EQ(record.size, sizeof(RegionDetectionOptions));
        EXPECT_EQ(record.regionId, region.id);
        EXPECT_EQ(record.flags, c.flags);
        EXPECT_EQ(record.minFailingBlocks, c.minBlocks);
        EXPECT_EQ(record.minDurationMs, c.minDurationMs);
        EXPECT_EQ(record.noiseFloor, c.floor);
        EXPECT_EQ(record.globalShift, c.shift);
        EXPECT_EQ(record.speckShare, c.specks);
    }
}

// A processor that answers as an older or a stricter library would, and
// records what it was asked.
class ScriptedProcessor : public CKestBaseVideoProcessor {
public:
    explicit ScriptedProcessor(int32_t optionsAnswer) : answer(optionsAnswer) {}
    int32_t Reserved1() override { return S_FALSE; }
    int32_t Reset() override { return S_OK; }
    int32_t Reserved2() override { return S_FALSE; }
    int32_t GetParam(uint32_t, void*) override { return S_FALSE; }
    int32_t SetParam(uint32_t id, const void* value) override
    {
        asked.push_back(id);
        if (id == VP_PARAM_REGION_OPTIONS) {
            RegionDetectionOptions record;
            std::memcpy(&record, value, sizeof record);
            records.push_back(record);
            return answer;
        }
        return id == VP_PARAM_MOTION_REGION ? S_OK : S_FALSE;
    }
    int32_t Reserved3() override { return S_FALSE; }
    int32_t ProcessFrame(const uint8_t*, uint64_t, uint32_t) override { return S_FALSE; }

    int32_t answer;
    std::vector<uint32_t> asked;
    std::vector<RegionDetectionOptions> records;
};

void Ignore(int32_t, FrameTime, int32_t, uint64_t) {}

std::vector<kest_tool::FittedRegion> Prepared(const std::vector<std::string>& texts, bool exact)
{
    kest_tool::ToolOptions options;
    options.exact = exact;
    for (const std::string& text : texts) {
        kest_tool::RegionOptions region;
        std::string error;
        EXPECT_TRUE(kest_tool::ParseRegion(text, region, error)) << error;
        options.regions.push_back(region);
    }
    std::vector<kest_tool::FittedRegion> prepared;
    std::string error;
    EXPECT_TRUE(kest_tool::PrepareRegions(options, 64, 48, prepared, error)) << error;
    return prepared;
}

TEST(ToolRegionSetup, ALibraryWithoutOptionsKeepsTheContractWithOneWarning)
{
    ScriptedProcessor older(S_FALSE);
    std::string warning, error;
    EXPECT_TRUE(kest_tool::SetUpRegions(older, Prepared({"id=1", "id=2,min-blocks=2"}, false),
                                        Ignore, {0, 1}, warning, error))
        << error;
    EXPECT_NE(warning.find("this library has no detection options"), std::string::npos) << warning;
    EXPECT_NE(warning.find("every region decides by its contract"), std::string::npos);
    EXPECT_EQ(older.asked,
              (std::vector<uint32_t>{VP_PARAM_MOTION_REGION, VP_PARAM_REGION_OPTIONS,
                                     VP_PARAM_MOTION_REGION, VP_PARAM_REGION_OPTIONS}));
    ASSERT_EQ(older.records.size(), 2u);
    EXPECT_EQ(older.records[1].regionId, 2);
    EXPECT_EQ(older.records[1].minFailingBlocks, 2u);
    // Nor does it report failing blocks: event lines and snapshots go
    // without them.
    kest_tool::FailingBlocks blocks;
    EXPECT_EQ(kest_tool::ReadFailingBlocks(older, 1, blocks), S_FALSE);
    EXPECT_TRUE(blocks.bitmap.empty());
}

TEST(ToolRegionSetup, RefusedOptionsStopTheRunAndExactAsksNothing)
{
    ScriptedProcessor strict(E_INVALIDARG);
    std::string warning, error;
    EXPECT_FALSE(
        kest_tool::SetUpRegions(strict, Prepared({"id=3"}, false), Ignore, {0}, warning, error));
    EXPECT_EQ(error, "the library refused the detection options of --region id=3 (result "
                     "0x80070057)");

    ScriptedProcessor exact(E_FAIL);
    error.clear();
    EXPECT_TRUE(kest_tool::SetUpRegions(exact, Prepared({"id=1", "id=2,every-block=off"}, true),
                                        Ignore, {0, 1}, warning, error))
        << error;
    EXPECT_TRUE(warning.empty()) << warning;
    EXPECT_EQ(exact.asked, (std::vector<uint32_t>{VP_PARAM_MOTION_REGION, VP_PARAM_MOTION_REGION}))
        << "--exact makes no options call";
}

} // namespace

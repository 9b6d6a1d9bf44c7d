// Parts of kest-motion that the binary tests see only indirectly: frame
// times, the millisecond and wall-clock text, the map file reader, when a
// scan waits for evaluation, and that snapshots show the library's verdicts.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "KestMotionDetect.h"
#include "event_log.h"
#include "exact_pacer.h"
#include "frame_clock.h"
#include "pictures.h"
#include "region_map.h"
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
}

TEST(ToolFormatMs, IsExactAndShort)
{
    struct {
        int64_t ticks;
        const char* text;
    } cases[] = {
        {0, "0"},
        {10000, "1"},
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

} // namespace

namespace {

// ---- When the scan waits for evaluation ------------------------------------

TEST(ToolExactPacer, WaitsOnlyBeforeANeededFrameLeavesTheHistory)
{
    // 25 fps, interval 200 ms: the history keeps 700 ms. A time is compared
    // with the frame 200 ms before it, so about 12 frames may go ahead of
    // the first unevaluated one before that frame's reference would go.
    kest_tool::ExactPacer pacer(200);
    std::vector<uint64_t> waitsAt;
    for (uint64_t i = 0; i < 200; ++i) {
        int64_t t = int64_t(i) * 400000;
        if (pacer.WaitBefore(i, t)) {
            waitsAt.push_back(i);
            pacer.Waited();
        }
        pacer.Fed(i, t);
        ASSERT_FALSE(pacer.WaitAfter());
    }
    ASSERT_FALSE(waitsAt.empty());
    for (size_t k = 1; k < waitsAt.size(); ++k) {
        EXPECT_GE(waitsAt[k] - waitsAt[k - 1], 10u) << "waits too often";
        EXPECT_LE(waitsAt[k] - waitsAt[k - 1], 13u) << "lets a needed frame go";
    }
}

TEST(ToolExactPacer, QueueRoomAndTimesThatDoNotGoForward)
{
    kest_tool::ExactPacer none(0); // nothing kept: only the queue counts
    uint64_t waits = 0;
    for (uint64_t i = 0; i < 1000; ++i) {
        if (none.WaitBefore(i, int64_t(i) * 400000)) {
            ++waits;
            none.Waited();
        }
        none.Fed(i, int64_t(i) * 400000);
    }
    EXPECT_EQ(waits, 1000u / (kest_analysis::TimeQueueSlots() - 1));

    kest_tool::ExactPacer pacer(200);
    EXPECT_FALSE(pacer.WaitBefore(0, 1000000));
    pacer.Fed(0, 1000000);
    EXPECT_TRUE(pacer.WaitBefore(1, 1000000)) << "a repeated time";
    pacer.Waited();
    pacer.Fed(1, 1000000);
    EXPECT_TRUE(pacer.WaitAfter());
}

// ---- Snapshots show the library's own verdicts ----------------------------
//
// For a width that is not a multiple of 16 the library's reduction leaves the
// last half-scale samples of every row at 0, and a block's search reaches
// into them. A reduction of its own (the tool once had one) fills them with
// real luma, and then finds matches that the library does not.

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

std::vector<uint8_t> NaiveHalfScale(const std::vector<uint8_t>& yuy2)
{
    const uint32_t hw = kOddW / 2, hh = kOddH / 2;
    std::vector<uint8_t> half(size_t(hw) * hh + 64, 0);
    for (uint32_t y = 0; y < hh; ++y)
        for (uint32_t x = 0; x < hw; ++x)
            half[size_t(y) * hw + x] = yuy2[(size_t(2 * y) * kOddW + 2 * x) * 2];
    return half;
}

struct Callbacks {
    std::mutex mutex;
    std::vector<int32_t> states;
};

void RecordState(int32_t, FrameTime, int32_t state, uint64_t context)
{
    Callbacks* c = reinterpret_cast<Callbacks*>(context);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->states.push_back(state);
}

// The library's verdict on one block: a region that tests only that block
// reports motion exactly when the block finds no match.
bool LibrarySeesMotionIn(uint64_t block, const std::vector<uint8_t>& reference,
                         const std::vector<uint8_t>& current, const kest_tool::BlockGrid& grid)
{
    std::vector<uint16_t> map(size_t(grid.Blocks()), kest_analysis::IgnoredEntry());
    map[size_t(block)] = kest_analysis::Entry(2, 2);
    Callbacks callbacks;
    CKestBaseVideoProcessor* p = CreateVideoProcessor();
    p->Initialize(kOddW, kOddH);
    MotionRegionConfig config = {};
    config.regionId = 1;
    config.enable = 1;
    config.intervalMs = 100;
    config.holdSeconds = 1;
    config.blockWidth = 16;
    config.blockHeight = 16;
    config.sensitivityMap = map.data();
    config.sensitivityCount = uint32_t(map.size());
    config.callback = RecordState;
    config.context = reinterpret_cast<uint64_t>(&callbacks);
    EXPECT_EQ(p->SetParam(VP_PARAM_MOTION_REGION, &config), S_OK);
    FrameTime t = 0;
    p->SetParam(VP_PARAM_FRAME_TIME, &t);
    EXPECT_EQ(p->ProcessFrame(reference.data(), reference.size(), 2 * kOddW), S_OK);
    t = 1000000;
    p->SetParam(VP_PARAM_FRAME_TIME, &t);
    EXPECT_EQ(p->ProcessFrame(current.data(), current.size(), 2 * kOddW), S_OK);
    delete p; // every queued time is evaluated first
    return callbacks.states == std::vector<int32_t>{1};
}

TEST(ToolSnapshot, BlocksAreTheLibrarysVerdictsWhereANaiveReductionDiffers)
{
    const std::vector<uint8_t> reference = OddFrame(0), current = OddFrame(4);
    kest_tool::RegionOptions region;
    const kest_tool::BlockGrid grid = kest_tool::GridOf(region, kOddW, kOddH);
    ASSERT_EQ(grid.columns, 4u);
    ASSERT_EQ(grid.rows, 2u);
    std::vector<uint16_t> map(size_t(grid.Blocks()), kest_analysis::Entry(2, 2));

    std::vector<uint8_t> library;
    for (uint64_t b = 0; b < grid.Blocks(); ++b)
        library.push_back(LibrarySeesMotionIn(b, reference, current, grid)
                              ? kest_analysis::kBlockNoMatch
                              : kest_analysis::kBlockMatched);
    const std::vector<uint8_t> naive = kest_analysis::EveryBlock(
        NaiveHalfScale(current), NaiveHalfScale(reference), kOddW, kOddH, grid, map);
    const std::vector<uint8_t> analysed = kest_analysis::EveryBlock(
        kest_analysis::HalfScaleFrame(current.data(), 2 * kOddW, kOddW, kOddH),
        kest_analysis::HalfScaleFrame(reference.data(), 2 * kOddW, kOddW, kOddH), kOddW, kOddH,
        grid, map);
    // The fixture shows the fault: the right-hand blocks search into the
    // samples the library leaves at 0.
    EXPECT_NE(naive, library);
    EXPECT_EQ(library[3], kest_analysis::kBlockNoMatch);
    EXPECT_EQ(library[0], kest_analysis::kBlockMatched);
    EXPECT_EQ(analysed, library);

    // And the picture the tool writes for that motion start shows them.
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
    writer.OnMotionStart(0, 1000000);
    ASSERT_EQ(writer.Finish(), 1u);
    tool_test::Picture picture;
    ASSERT_TRUE(tool_test::ReadPng(dir.File("region1-frame000001.png"), picture));
    const uint32_t cell = 8 * kest_tool::kSnapshotScale; // 8 half-scale samples a block
    for (uint32_t r = 0; r < grid.rows; ++r) {
        for (uint32_t c = 0; c < grid.columns; ++c) {
            size_t x = c * cell + cell / 2, y = kest_tool::kCaptionHeight + r * cell + cell / 2;
            const uint8_t* p = picture.At(x, y);
            bool red = p[0] > p[1] + 60 && p[0] > p[2] + 60;
            EXPECT_EQ(red, library[r * grid.columns + c] == kest_analysis::kBlockNoMatch)
                << "block " << c << "," << r;
        }
    }
}

} // namespace

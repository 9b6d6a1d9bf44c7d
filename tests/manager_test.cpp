// The manager's own rules that a host cannot see directly: the history span
// that follows the region table, and what memory shortage does to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_match.h"
#include "frame_history.h"
#include "kest_memory.h"
#include "motion_detector_manager.h"

struct CKestManagerProbe {
    static CKestFrameHistory* History(CKestMotionDetectorManager* m) { return m->frameHistory; }
};

namespace {

const int64_t kMs = 10000;

void Ignore(int32_t, FrameTime, int32_t, uint64_t) {}

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager = CKestMotionDetectorManager::Create();
        ASSERT_NE(manager, nullptr);
        manager->Initialize(64, 32);
        frame.assign(64 * 2 * 32, 0x40);
        map.assign(8, 0x0500);
    }
    void TearDown() override { delete manager; }

    int32_t AddRegion(int32_t id, uint16_t intervalMs, int32_t enable = 1, uint16_t block = 16,
                      const std::vector<uint16_t>* regionMap = nullptr)
    {
        const std::vector<uint16_t>& m = regionMap ? *regionMap : map;
        MotionRegionConfig cfg = {};
        cfg.regionId = id;
        cfg.enable = enable;
        cfg.intervalMs = intervalMs;
        cfg.holdSeconds = 1;
        cfg.blockWidth = block;
        cfg.blockHeight = block;
        cfg.sensitivityMap = m.data();
        cfg.sensitivityCount = (uint32_t)m.size();
        cfg.callback = Ignore;
        return manager->SetParam(VP_PARAM_MOTION_REGION, &cfg);
    }

    // Feeds frames 40 ms apart and returns how many the history holds.
    uint32_t FeedAndCount(int frames)
    {
        for (int i = 0; i < frames; ++i) {
            FrameTime t = next;
            next += 40 * kMs;
            manager->SetParam(VP_PARAM_FRAME_TIME, &t);
            EXPECT_EQ(manager->ProcessFrame(frame.data(), frame.size(), 128), S_OK);
        }
        return CKestManagerProbe::History(manager)->EntryCountForTest();
    }

    CKestMotionDetectorManager* manager = nullptr;
    std::vector<uint8_t> frame;
    std::vector<uint16_t> map;
    FrameTime next = 0;
};

TEST_F(ManagerTest, SpanFollowsTheLongestInterval)
{
    // 30 ms gives a span of 530 ms: 14 frames 40 ms apart.
    ASSERT_EQ(AddRegion(1, 30), S_OK);
    EXPECT_EQ(FeedAndCount(40), 14u);
    // 1000 ms (and anything above, capped) gives 1.5 s. A cycling ring grows
    // while a frame comes less than one span after the one overwritten last:
    // to 37 frames 40 ms apart (an empty ring would take 38).
    ASSERT_EQ(AddRegion(2, 5000), S_OK);
    EXPECT_EQ(FeedAndCount(80), 37u);
    // Removing the longer one shortens the span; the ring keeps its entries.
    ASSERT_EQ(AddRegion(2, 0, 0), S_OK);
    EXPECT_EQ(FeedAndCount(40), 37u);
    // No region left: span 0 empties the history and keeps nothing.
    ASSERT_EQ(AddRegion(1, 0, 0), S_OK);
    EXPECT_EQ(FeedAndCount(5), 0u);
    // A region with interval 0 also means span 0.
    ASSERT_EQ(AddRegion(3, 0), S_OK);
    EXPECT_EQ(FeedAndCount(5), 0u);
}

TEST_F(ManagerTest, RegionOperationResultsAndFailedRecordsStillSetTheSpan)
{
    ASSERT_EQ(AddRegion(1, 100), S_OK);
    map.resize(7); // one short of the 4 x 2 grid
    EXPECT_EQ(AddRegion(2, 1000), E_FAIL);
    // The rejected record never reached its interval: the detector keeps 30.
    EXPECT_EQ(FeedAndCount(40), 15u); // span 600 ms
}

TEST_F(ManagerTest, NoMemoryForADetector)
{
    KestFaultInjectAlloc(1);
    EXPECT_EQ(AddRegion(1, 100), VP_E_NO_MEMORY);
    KestFaultInjectAlloc(0);
    int32_t status = -1;
    manager->GetParam(VP_PARAM_MOTION_STATUS, &status);
    EXPECT_EQ(status, 0);
    // Replacing: the old detector is gone and the slot stays empty.
    ASSERT_EQ(AddRegion(1, 100), S_OK);
    KestFaultInjectAlloc(1);
    EXPECT_EQ(AddRegion(1, 200), VP_E_NO_MEMORY);
    KestFaultInjectAlloc(0);
    manager->GetParam(VP_PARAM_MOTION_STATUS, &status);
    EXPECT_EQ(status, 0);
}

// Regions that compare the same frames (the same interval) in the same block
// size share their zero-displacement sums: every entry of the history keeps
// one share for them once frames have come in, and none otherwise.
struct SharingCase {
    const char* name;
    int regions;
    uint16_t intervals[3];
    uint16_t blocks[3];
    bool sparse[3]; // tests one block of its row in four: reads less alone
    bool shares;
};

const SharingCase kSharingCases[] = {
    {"OneRegion", 1, {40}, {16}, {false}, false},
    {"SameBlocksAndInterval", 2, {40, 40}, {16, 16}, {false, false}, true},
    {"OtherIntervals", 2, {40, 80}, {16, 16}, {false, false}, false},
    {"OtherBlockSizes", 2, {40, 40}, {16, 32}, {false, false}, false},
    {"TwoOfThree", 3, {40, 80, 40}, {16, 16, 16}, {false, false, false}, true},
    {"OneOfTheTwoSparse", 2, {40, 40}, {16, 16}, {false, true}, false},
};

class SharingTest : public ManagerTest, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(SharingTest, TheHistoryKeepsASharePerEntryForRegionsThatCompareTheSameBlocks)
{
    const SharingCase& c = GetParam();
    const std::vector<uint16_t> sparse = {0x0500, 0x00FF, 0x00FF, 0x00FF,
                                          0x00FF, 0x00FF, 0x00FF, 0x00FF};
    for (int r = 0; r < c.regions; ++r)
        ASSERT_EQ(AddRegion(r + 1, c.intervals[r], 1, c.blocks[r], c.sparse[r] ? &sparse : nullptr),
                  S_OK);
    const uint32_t entries = FeedAndCount(30);
    CKestFrameHistory* history = CKestManagerProbe::History(manager);
    const uint64_t bytes = KestSharedSumsBytes(KestBlockGridOf(64, 32, 16, 16));
    EXPECT_EQ(history->ShareBytesForTest(), c.shares ? entries * bytes : 0u);
    // Without the region that made the pair, the entries give their shares up.
    ASSERT_EQ(AddRegion(1, 0, 0), S_OK);
    FeedAndCount(30);
    EXPECT_EQ(history->ShareBytesForTest(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Manager, SharingTest, ::testing::ValuesIn(kSharingCases),
                         [](const ::testing::TestParamInfo<SharingCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(Manager, NoMemoryForAHistory)
{
    CKestMotionDetectorManager* m = CKestMotionDetectorManager::Create();
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> frame(64 * 2 * 32, 0);
    KestFaultInjectAlloc(1);
    m->Initialize(64, 32);
    KestFaultInjectAlloc(0);
    EXPECT_EQ(m->ProcessFrame(frame.data(), frame.size(), 128), S_FALSE);
    // The same size is not tried again; another size is.
    m->Initialize(64, 32);
    EXPECT_EQ(m->ProcessFrame(frame.data(), frame.size(), 128), S_FALSE);
    m->Initialize(32, 32);
    EXPECT_EQ(m->ProcessFrame(frame.data(), frame.size(), 128), S_OK);
    delete m;
}

TEST(Manager, NoMemoryForTheProcessor)
{
    KestFaultInjectAlloc(1);
    CKestMotionDetectorManager* m = CKestMotionDetectorManager::Create();
    KestFaultInjectAlloc(0);
    EXPECT_EQ(m, nullptr);
}

} // namespace

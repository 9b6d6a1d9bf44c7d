// Configuration of a region detector: range rules, refusals, and detectors
// that cannot get what they need to run.
#include <vector>

#include "detector_support.h"

namespace kest_test {
namespace {

using Probe = CKestMotionDetectorProbe;

// With 16 x 16 blocks this frame has 20 columns and 15 rows, hence the 300 map entries in most
// rows of the table.
static const uint32_t kFrameW = 320;
static const uint32_t kFrameH = 240;

// The last four fields matter only for accepted records; for a refusal they are 0 and
// ExpectUntouched does the checking instead.
struct ConfigCase {
    const char* name;
    uint16_t intervalMs, holdSeconds, blockWidth, blockHeight;
    uint32_t count;
    bool nullMap, nullCallback;
    int32_t result;
    // What the detector holds afterwards when the result is 0.
    uint16_t interval, hold, width, height;
};

// Block sizes go up to a multiple of 16, at most 65520, and only whole blocks count. Width 17
// becomes 32 and needs 10 x 15 = 150 entries; height 17 leaves 7 rows, so its 160 entries are more
// than the 140 needed. A block larger than the frame leaves no blocks, and then even a null map
// with count 0 is accepted.
static const ConfigCase kCases[] = {
    {"interval 0 stays", 0, 5, 16, 16, 300, false, false, S_OK, 0, 5, 16, 16},
    {"interval 1000 stays", 1000, 5, 16, 16, 300, false, false, S_OK, 1000, 5, 16, 16},
    {"interval 1001 capped", 1001, 5, 16, 16, 300, false, false, S_OK, 1000, 5, 16, 16},
    {"interval 65535 capped", 65535, 5, 16, 16, 300, false, false, S_OK, 1000, 5, 16, 16},
    {"hold 0 is 1", 30, 0, 16, 16, 300, false, false, S_OK, 30, 1, 16, 16},
    {"hold 30 stays", 30, 30, 16, 16, 300, false, false, S_OK, 30, 30, 16, 16},
    {"hold 31 capped", 30, 31, 16, 16, 300, false, false, S_OK, 30, 30, 16, 16},
    {"hold 65535 capped", 30, 65535, 16, 16, 300, false, false, S_OK, 30, 30, 16, 16},
    {"width 1 is 16", 30, 5, 1, 16, 300, false, false, S_OK, 30, 5, 16, 16},
    {"width 17 is 32", 30, 5, 17, 16, 150, false, false, S_OK, 30, 5, 32, 16},
    {"width 65520 stays", 30, 5, 65520, 16, 0, false, false, S_OK, 30, 5, 65520, 16},
    {"width 0 is 16", 30, 5, 0, 16, 300, false, false, S_OK, 30, 5, 16, 16},
    {"width 65535 is 65520", 30, 5, 65535, 16, 0, false, false, S_OK, 30, 5, 65520, 16},
    {"height 1 is 16", 30, 5, 16, 1, 300, false, false, S_OK, 30, 5, 16, 16},
    {"height 17 is 32", 30, 5, 16, 17, 160, false, false, S_OK, 30, 5, 16, 32},
    {"height 0 is 16", 30, 5, 16, 0, 300, false, false, S_OK, 30, 5, 16, 16},
    {"height 65535 is 65520", 30, 5, 16, 65535, 0, false, false, S_OK, 30, 5, 16, 65520},
    {"exact map of 20 x 15", 30, 5, 16, 16, 300, false, false, S_OK, 30, 5, 16, 16},
    {"map one short", 30, 5, 16, 16, 299, false, false, E_FAIL, 0, 0, 0, 0},
    {"40 x 40 gives 6 x 5 blocks", 30, 5, 40, 40, 30, false, false, S_OK, 30, 5, 48, 48},
    {"6 x 5 blocks, one short", 30, 5, 40, 40, 29, false, false, E_FAIL, 0, 0, 0, 0},
    {"null callback", 30, 5, 16, 16, 300, false, true, E_POINTER, 0, 0, 0, 0},
    {"null map with entries", 30, 5, 16, 16, 300, true, false, E_POINTER, 0, 0, 0, 0},
    {"null empty map, no blocks", 30, 5, 65520, 16, 0, true, false, S_OK, 30, 5, 65520, 16},
    {"null empty map, blocks", 30, 5, 16, 16, 0, true, false, E_FAIL, 0, 0, 0, 0},
};

// Accepted rows need a callback that is not null, but no frame is stored in that test, so there is
// nothing to report.
static void OnMotionUnused(int32_t, FrameTime, int32_t, uint64_t) {}

// A refused record leaves every setting as it was but the identifier, which
// is taken first so that the host can replace or remove the inert region.
static void ExpectUntouched(CKestMotionDetector* d, int32_t regionId)
{
    EXPECT_EQ(regionId, d->RegionId());
    // The records passed in ask for enable 1, so a 0 here shows that the refusal came before the
    // flag was taken.
    EXPECT_EQ(0, Probe::Enable(d));
    // These are also the values of a newly built detector, which lets the same helper check one
    // that was never configured, with identifier 0.
    EXPECT_EQ(30, d->IntervalMs());
    EXPECT_EQ(5, Probe::HoldSeconds(d));
    EXPECT_EQ(16, Probe::BlockWidth(d));
    EXPECT_EQ(16, Probe::BlockHeight(d));
    EXPECT_EQ(nullptr, Probe::Map(d));
    EXPECT_EQ(nullptr, Probe::Callback(d));
}

TEST(DetectorConfig, RangesAndRefusals)
{
    // 300 entries cover the largest count in the table. Each value differs from the others, 0x1400
    // up to 0x152B, so an entry copied to the wrong place shows up.
    std::vector<uint16_t> map(300);
    for (size_t i = 0; i < map.size(); ++i)
        map[i] = (uint16_t)(0x1400 + i);
    CKestFrameHistory* history = CKestFrameHistory::Create(kFrameW, kFrameH);
    ASSERT_NE(nullptr, history);
    for (const ConfigCase& k : kCases) {
        SCOPED_TRACE(k.name);
        // Each row gets a fresh detector, so settings accepted in one row cannot hide a refusal in
        // the next. The history is shared by them all.
        CKestMotionDetector* d = new CKestMotionDetector(history, kFrameW, kFrameH);
        MotionRegionConfig c = {};
        c.reserved = -1;
        c.regionId = 42;
        c.enable = 1;
        c.intervalMs = k.intervalMs;
        c.holdSeconds = k.holdSeconds;
        c.blockWidth = k.blockWidth;
        c.blockHeight = k.blockHeight;
        c.sensitivityMap = k.nullMap ? nullptr : map.data();
        c.sensitivityCount = k.count;
        c.callback = k.nullCallback ? nullptr : OnMotionUnused;
        c.context = 0x1122334455667788ull;
        ASSERT_EQ(k.result, d->Configure(&c));
        if (k.result == S_OK) {
            EXPECT_EQ(42, d->RegionId());
            EXPECT_EQ(k.interval, d->IntervalMs());
            EXPECT_EQ(k.hold, Probe::HoldSeconds(d));
            EXPECT_EQ(k.width, Probe::BlockWidth(d));
            EXPECT_EQ(k.height, Probe::BlockHeight(d));
            EXPECT_EQ(0x1122334455667788ull, Probe::Context(d));
            // This holds for rows without blocks too: even when the host passes a null map, an
            // accepted detector has a map pointer of its own.
            ASSERT_NE(nullptr, Probe::Map(d));
            ASSERT_NE(Probe::Map(d), map.data());
            // The grid's entries are copied; any further ones are never used.
            const uint64_t blocks = KestBlockGridOf(kFrameW, kFrameH, k.width, k.height).Blocks();
            for (uint32_t i = 0; i < blocks; ++i)
                ASSERT_EQ(map[i], Probe::Map(d)[i]) << "entry " << i;
            // 0 means the detector accepts posts, 1 that it is inert. Checking this after
            // Configure ties the result code to what the detector then does.
            EXPECT_EQ(0, d->PostFrameTime(1000 * kSec));
        } else {
            ExpectUntouched(d, 42);
            EXPECT_EQ(1, d->PostFrameTime(1000 * kSec));
        }
        delete d;
    }
    // The detectors were built on this history, so it goes last, after each of them has been
    // deleted.
    CKestFrameHistory::Destroy(history);
}

TEST(DetectorConfig, NewDetectorDefaultsAndPostsBeforeConfiguration)
{
    FlatHistory history;
    // Declared after the history so that it is destroyed first, while the history it was given
    // still exists.
    CKestMotionDetector d(history.get(), kWidth, kHeight);
    ExpectUntouched(&d, 0);
    EXPECT_EQ(0, Probe::ReportedState(&d));
    EXPECT_EQ(kNoTime, Probe::LastMotionTime(&d));
    Probe::Queue q = Probe::QueueOf(&d);
    EXPECT_EQ(0, q.readIndex);
    EXPECT_EQ(0, q.writeIndex);
    EXPECT_EQ(0, q.Occupied());
    // The worker exists from construction on, before any settings are given; posts are refused for
    // lack of a configuration, not of a thread.
    EXPECT_TRUE(Probe::HasWorker(&d));
    EXPECT_EQ(1, d.PostFrameTime(5 * kSec));
    // A null record has no identifier to take, and the detector goes on refusing times as before.
    EXPECT_EQ(E_POINTER, d.Configure(nullptr));
    EXPECT_EQ(1, d.PostFrameTime(5 * kSec));
    EXPECT_EQ(0, Probe::QueueOf(&d).Occupied());
}

// Before Initialize the frame is 0 x 0: no blocks, so any map length will
// do, but without a history no time is taken.
TEST(DetectorConfig, WithoutHistoryTakesNoTimes)
{
    Recorder recorder;
    CKestMotionDetector d(nullptr, 0, 0);
    MotionRegionConfig c = RegionRecord(&recorder, 30, 5);
    c.sensitivityCount = 0;
    // The record itself is valid, so Configure succeeds; the missing history shows only when a
    // time is posted.
    EXPECT_EQ(S_OK, d.Configure(&c));
    EXPECT_EQ(7, d.RegionId());
    EXPECT_EQ(1, d.PostFrameTime(5 * kSec));
}

TEST(DetectorConfig, TimeEqualToNoTimeIsDropped)
{
    Rig rig;
    ASSERT_EQ(S_OK, rig.configured);
    // The answer is 0, just as for a queued time, so only the unchanged write index and the empty
    // queue show that it was dropped.
    EXPECT_EQ(0, rig.detector->PostFrameTime(kNoTime));
    Probe::Queue q = Probe::QueueOf(rig.detector);
    EXPECT_EQ(0, q.writeIndex);
    EXPECT_EQ(0, q.Occupied());
}

// The map copy is the first allocation of a configuration, the scratch
// buffer the second.
TEST(DetectorConfig, NoMemoryLeavesTheDetectorInert)
{
    FlatHistory history;
    Recorder recorder;
    MotionRegionConfig c = RegionRecord(&recorder, 30, 5);
    {
        CKestMotionDetector d(history.get(), kWidth, kHeight);
        // Armed after construction, so that the failure falls on the configuration's own
        // allocation, and switched off again before the later checks.
        KestFaultInjectAlloc(1);
        EXPECT_EQ(E_FAIL, d.Configure(&c));
        KestFaultInjectAlloc(0);
        ExpectUntouched(&d, 7);
        EXPECT_EQ(1, d.PostFrameTime(5 * kSec));
    }
    {
        CKestMotionDetector d(history.get(), kWidth, kHeight);
        // Here the map copy succeeds and the scratch buffer fails. The result is again E_FAIL with
        // only the identifier checked among the settings, as the map step was already passed.
        KestFaultInjectAlloc(2);
        EXPECT_EQ(E_FAIL, d.Configure(&c));
        KestFaultInjectAlloc(0);
        EXPECT_EQ(7, d.RegionId());
        EXPECT_FALSE(Probe::HasScratch(&d));
        EXPECT_EQ(1, d.PostFrameTime(5 * kSec));
    }
}

// Without its event or its worker a detector takes its settings but reports
// E_FAIL and takes no time, not even after a restart; it is destroyed
// without waiting for anything.
TEST(DetectorConfig, NoEventOrThreadGivesAnInertDetector)
{
    FlatHistory history;
    Recorder recorder;
    MotionRegionConfig c = RegionRecord(&recorder, 30, 5);
    for (int failEvent = 0; failEvent < 2; ++failEvent) {
        SCOPED_TRACE(failEvent ? "no event" : "no thread");
        if (failEvent)
            KestFaultInjectEvents(1);
        else
            KestFaultInjectThreads(1);
        // The constructor is what asks for the event and the thread, so the faults surround it
        // alone. In both passes no worker results.
        CKestMotionDetector* d = new CKestMotionDetector(history.get(), kWidth, kHeight);
        KestFaultInjectEvents(0);
        KestFaultInjectThreads(0);
        EXPECT_FALSE(Probe::HasWorker(d));
        EXPECT_EQ(E_FAIL, d->Configure(&c));
        EXPECT_EQ(7, d->RegionId());
        EXPECT_EQ(1, d->PostFrameTime(5 * kSec));
        // The faults are off by now, so a thread could be had; the refusal must therefore come
        // from the failed Configure and outlast the restart.
        d->Restart();
        EXPECT_EQ(1, d->PostFrameTime(5 * kSec)) << "a refused configuration stays refused";
        delete d;
    }
}

TEST(DetectorConfig, RestartWithoutANewThreadLeavesTheDetectorInert)
{
    Rig rig;
    ASSERT_EQ(S_OK, rig.configured);
    EXPECT_EQ(0, rig.detector->PostFrameTime(5 * kSec));
    // Restart ends the old worker and starts another. Failing that start leaves a configured
    // detector without a worker, which must refuse times rather than queue them for nobody.
    KestFaultInjectThreads(1);
    rig.detector->Restart();
    KestFaultInjectThreads(0);
    EXPECT_FALSE(Probe::HasWorker(rig.detector));
    EXPECT_EQ(1, rig.detector->PostFrameTime(6 * kSec));
    EXPECT_EQ(0, Probe::QueueOf(rig.detector).Occupied());
    // A second restart with threads available again is enough: times are taken without another
    // Configure, so the settings outlived the failed attempt.
    rig.detector->Restart();
    EXPECT_EQ(0, rig.detector->PostFrameTime(7 * kSec));
    // Restart sets both queue positions back to 0, so reaching 1 means that the new worker has
    // consumed the 7 s time.
    EXPECT_TRUE(rig.WaitReadIndex(1));
}

} // namespace
} // namespace kest_test

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "frame_history.h"
#include "kest_memory.h"
#include "kest_time.h"

// Buffers that cannot be had must come back as null from the sanitizers'
// allocators too, instead of ending the process.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

const uint32_t kWidth = 40; // W16 = 32: the last 4 samples of a row are never written
const uint32_t kHeight = 4;
const uint32_t kPitch = 2 * kWidth;

FrameTime Ms(int64_t ms)
{
    return ms * kTicksPerMillisecond;
}

// A frame whose every byte is marker, so that the stored samples name it.
std::vector<uint8_t> Frame(uint8_t marker)
{
    return std::vector<uint8_t>(kPitch * kHeight, marker);
}

class FrameHistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        history = CKestFrameHistory::Create(kWidth, kHeight);
        ASSERT_NE(history, nullptr);
    }
    void TearDown() override
    {
        KestFaultInjectAlloc(0);
        CKestFrameHistory::Destroy(history);
    }

    int32_t Store(int64_t ms, uint8_t marker = 1)
    {
        std::vector<uint8_t> frame = Frame(marker);
        return history->StoreFrame(frame.data(), Ms(ms), kPitch);
    }

    // The marker of the frame found for ms, or -1 for none; the pins are
    // released at once.
    int Lookup(int64_t ms)
    {
        FramePair pair;
        if (!history->PinFramePair(Ms(ms), Ms(ms), PairShareRequest{0, 0, 0}, &pair))
            return -1;
        EXPECT_EQ(pair.stride, kWidth / 2);
        EXPECT_EQ(pair.current, pair.reference);
        int marker = pair.current[0];
        history->UnpinFramePair(pair);
        return marker;
    }

    // Entry times from the oldest, in ms; also checks the links.
    std::vector<int64_t> TimesMs()
    {
        EXPECT_TRUE(history->LinksConsistentForTest());
        std::vector<int64_t> times;
        for (uint32_t i = 0; i < history->EntryCountForTest(); ++i)
            times.push_back(history->EntryTimeForTest(i) / kTicksPerMillisecond);
        return times;
    }

    CKestFrameHistory* history = nullptr;
};

TEST_F(FrameHistoryTest, NewHistoryIsEmpty)
{
    EXPECT_EQ(history->Width(), kWidth);
    EXPECT_EQ(history->Height(), kHeight);
    EXPECT_EQ(history->EntryCountForTest(), 0u);
    EXPECT_EQ(history->StartTimeForTest(), kNoTime);
    for (int64_t ms : {INT64_MIN / kTicksPerMillisecond, int64_t(-1), int64_t(0), int64_t(1000)})
        EXPECT_EQ(Lookup(ms), -1) << ms;
    uint8_t stray = 0;
    FramePair strayPair = {};
    strayPair.current = strayPair.reference = &stray;
    strayPair.shareSlot = -1;
    history->UnpinFramePair(strayPair);
    history->UnpinFramePair(FramePair{});
    EXPECT_EQ(history->EntryCountForTest(), 0u);
}

TEST_F(FrameHistoryTest, CreateWithoutMemoryGivesNothing)
{
    KestFaultInjectAlloc(1);
    EXPECT_EQ(CKestFrameHistory::Create(kWidth, kHeight), nullptr);
}

// With frames every d and a span S an empty ring grows to the smallest n with
// n * d >= S, and to two entries at least: frames as far apart as the span
// still keep the frame before.
TEST_F(FrameHistoryTest, EmptyRingGrowsToCoverTheSpan)
{
    struct Case {
        int64_t spanMs, intervalMs;
        uint32_t entries;
    };
    for (Case c : {Case{530, 40, 14}, Case{530, 20, 27}, Case{40, 40, 2}, Case{41, 40, 2},
                   Case{530, 1000, 2}}) {
        SCOPED_TRACE(c.spanMs);
        history->Clear();
        history->SetSpan(Ms(c.spanMs));
        for (int k = 0; k < 100; ++k)
            ASSERT_EQ(Store(1000 + k * c.intervalMs), 0);
        EXPECT_EQ(history->EntryCountForTest(), c.entries);
        std::vector<int64_t> times = TimesMs();
        ASSERT_EQ(times.size(), c.entries);
        EXPECT_EQ(times.back(), 1000 + 99 * c.intervalMs);
    }
}

TEST_F(FrameHistoryTest, OverwritesTheOldestAndGrowsWhenFramesComeCloser)
{
    const int64_t t0 = 5000;
    history->SetSpan(Ms(530));
    for (int64_t t = t0; t <= t0 + 520; t += 40)
        ASSERT_EQ(Store(t), 0);
    EXPECT_EQ(history->EntryCountForTest(), 14u);
    EXPECT_EQ(history->StartTimeForTest(), Ms(t0));

    ASSERT_EQ(Store(t0 + 560), 0);
    EXPECT_EQ(history->EntryCountForTest(), 14u);
    EXPECT_EQ(history->StartTimeForTest(), Ms(t0));
    EXPECT_EQ(TimesMs().front(), t0 + 40);
    ASSERT_EQ(Store(t0 + 600), 0);
    EXPECT_EQ(history->StartTimeForTest(), Ms(t0 + 40));
    EXPECT_EQ(TimesMs().front(), t0 + 80);

    // A cycling ring stores without allocating.
    KestFaultInjectAlloc(0);
    int64_t t = t0 + 600;
    for (int k = 0; k < 50; ++k)
        ASSERT_EQ(Store(t += 40), 0);
    EXPECT_EQ(KestFaultInjectAlloc(0), 0u);
    EXPECT_EQ(history->EntryCountForTest(), 14u);

    for (int k = 0; k < 200; ++k)
        ASSERT_EQ(Store(t += 20), 0);
    EXPECT_EQ(history->EntryCountForTest(), 26u);
    for (int k = 0; k < 100; ++k)
        ASSERT_EQ(Store(t += 40), 0);
    std::vector<int64_t> times = TimesMs();
    ASSERT_EQ(times.size(), 26u);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_EQ(times[i], times[i - 1] + 40);
    EXPECT_EQ(times.back(), t);
}

TEST_F(FrameHistoryTest, FindsTheLatestFrameNotAfterTheTime)
{
    history->SetSpan(Ms(1000));
    ASSERT_EQ(Store(0, 10), 0);
    ASSERT_EQ(Store(40, 11), 0);
    ASSERT_EQ(Store(80, 12), 0);
    struct Case {
        int64_t ms;
        int marker;
    };
    for (Case c :
         {Case{-1, -1}, Case{INT64_MIN / kTicksPerMillisecond, -1}, Case{0, 10}, Case{39, 10},
          Case{40, 11}, Case{50, 11}, Case{79, 11}, Case{80, 12}, Case{100000, 12}})
        EXPECT_EQ(Lookup(c.ms), c.marker) << c.ms;
}

TEST_F(FrameHistoryTest, FirstFrameAloneIsFoundByNoLookup)
{
    history->SetSpan(Ms(1000));
    ASSERT_EQ(Store(100, 10), 0);
    for (int64_t ms : {int64_t(0), int64_t(100), int64_t(101), int64_t(1000000)})
        EXPECT_EQ(Lookup(ms), -1) << ms;
    ASSERT_EQ(Store(140, 11), 0);
    EXPECT_EQ(Lookup(100), 10);
}

// A camera slower than the span: each frame is still found with the one
// before it, where a ring that gave its only entry up for the next frame
// found nothing at all.
TEST_F(FrameHistoryTest, SlowFramesKeepTheFrameBefore)
{
    history->SetSpan(Ms(600));
    uint8_t marker = 10;
    for (int64_t t = 0; t <= 8000; t += 2000)
        ASSERT_EQ(Store(t, marker++), 0);
    EXPECT_EQ(TimesMs(), (std::vector<int64_t>{6000, 8000}));
    EXPECT_EQ(Lookup(8000), 14);
    EXPECT_EQ(Lookup(8000 - 100), 13);
    EXPECT_EQ(history->StartTimeForTest(), Ms(4000));
}

// A time that is not after the newest frame's, by no more than the span,
// takes that frame's place: a clock that stalls, repeats or steps back a
// little costs no memory. After a far-future time the clock steps back by
// more than the span, which starts the ring again.
TEST_F(FrameHistoryTest, TimeNotAfterTheNewestReplacesIt)
{
    struct Case {
        const char* name;
        std::vector<int64_t> times;
        std::vector<int64_t> kept;
    } cases[] = {
        {"the same time", {100, 100, 100, 100}, {100}},
        {"after frames, the same time", {100, 140, 140, 140}, {100, 140}},
        {"a step back", {100, 140, 50}, {100, 50}},
        {"a far-future time, then on", {0, 40, 80, 1000000, 120, 160}, {120, 160}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        history->Clear();
        history->SetSpan(Ms(1000));
        uint8_t marker = 10;
        for (int64_t ms : c.times)
            ASSERT_EQ(Store(ms, marker++), 0);
        EXPECT_EQ(TimesMs(), c.kept);
        // The replacing frame's pixels are the ones kept.
        if (c.kept.size() > 1) {
            EXPECT_EQ(Lookup(c.kept.back()), marker - 1);
        }
    }
}

// A clock that steps back by more than the span starts the ring again, as
// if it had been empty: the frames of the old times, which would otherwise
// stay the newest for as long as the step, are gone at once. A step of the
// span or less keeps the rule above.
TEST_F(FrameHistoryTest, StepBackBeyondTheSpanStartsTheRingAgain)
{
    struct Case {
        const char* name;
        int64_t stepMs; // from the newest frame, at 400 ms, back to the next
        int64_t stepTicks;
        bool startsAgain;
    } cases[] = {
        {"1 h", 3600 * 1000, 0, true},
        {"10 s", 10000, 0, true},
        {"one tick more than the span", 530, 1, true},
        {"the span", 530, 0, false},
        {"200 ms", 200, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        history->Clear();
        history->SetSpan(Ms(530));
        for (int64_t t = 0; t <= 400; t += 40)
            ASSERT_EQ(Store(t, 10), 0);
        const FrameTime step = Ms(400 - c.stepMs) - c.stepTicks;
        std::vector<uint8_t> frame = Frame(20);
        bool steppedBack = !c.startsAgain;
        ASSERT_EQ(history->StoreFrame(frame.data(), step, kPitch, &steppedBack), 0);
        EXPECT_EQ(steppedBack, c.startsAgain);
        EXPECT_EQ(history->EntryCountForTest(), c.startsAgain ? 1u : 11u);
        EXPECT_EQ(history->EntryTimeForTest(history->EntryCountForTest() - 1), step);
        if (c.startsAgain) {
            EXPECT_EQ(history->StartTimeForTest(), step);
            // Found once the next frame is there, as from an empty ring.
            frame = Frame(21);
            ASSERT_EQ(history->StoreFrame(frame.data(), step + Ms(40), kPitch, &steppedBack), 0);
            EXPECT_FALSE(steppedBack);
            FramePair pair;
            ASSERT_TRUE(history->PinFramePair(step + Ms(20), step + Ms(20),
                                              PairShareRequest{0, 0, 0}, &pair));
            EXPECT_EQ(pair.current[0], 20);
            history->UnpinFramePair(pair);
            EXPECT_EQ(history->EntryCountForTest(), 2u);
        }
    }
}

// Times that run back by less than the span now and then, and advance in
// between, are appended while they lie before the start time, but never past
// the span's capacity at 240 frames a second: the ring then cycles at that
// size.
TEST_F(FrameHistoryTest, ClockThatRunsBackStaysWithinTheCapacity)
{
    history->SetSpan(Ms(530));
    int64_t t = 3600 * 1000;
    for (int k = 0; k < 100; ++k)
        ASSERT_EQ(Store(t += 40), 0);
    const uint32_t steady = history->EntryCountForTest();
    EXPECT_EQ(steady, 14u);
    for (int k = 0; k < 3000; ++k)
        ASSERT_EQ(Store(t += k % 4 == 3 ? -500 : 40, (uint8_t)(1 + k % 200)), 0);
    for (uint8_t marker = 201; marker <= 206; ++marker)
        ASSERT_EQ(Store(t += 40, marker), 0);
    const uint32_t capacity = (uint32_t)(Ms(530) / (kTicksPerSecond / 240)) + 3;
    EXPECT_EQ(history->EntryCountForTest(), capacity);
    EXPECT_TRUE(history->LinksConsistentForTest());
    // The frames that advance again are found as usual.
    EXPECT_EQ(Lookup(t), 206);
    EXPECT_EQ(Lookup(t - 40), 205);
    EXPECT_EQ(Lookup(t - 200), 201);
}

TEST_F(FrameHistoryTest, ClearReleasesEveryEntry)
{
    history->SetSpan(Ms(1000));
    for (int64_t t = 0; t < 200; t += 40)
        ASSERT_EQ(Store(t), 0);
    history->Clear();
    EXPECT_EQ(history->EntryCountForTest(), 0u);
    EXPECT_EQ(history->StartTimeForTest(), kNoTime);
    EXPECT_EQ(Lookup(100), -1);
    ASSERT_EQ(Store(5000, 10), 0);
    EXPECT_EQ(history->StartTimeForTest(), Ms(5000));
    ASSERT_EQ(Store(5040, 11), 0);
    EXPECT_EQ(TimesMs(), (std::vector<int64_t>{5000, 5040}));
}

TEST_F(FrameHistoryTest, SpanZeroEmptiesTheRingAndKeepsNothing)
{
    history->SetSpan(Ms(1000));
    for (int64_t t = 0; t < 200; t += 40)
        ASSERT_EQ(Store(t), 0);
    history->SetSpan(0);
    EXPECT_EQ(history->EntryCountForTest(), 0u);
    for (int64_t t = 200; t < 1000; t += 40)
        ASSERT_EQ(Store(t), 0);
    EXPECT_EQ(history->EntryCountForTest(), 0u);
    // Clearing an empty ring gives its start time up too.
    history->Clear();
    EXPECT_EQ(history->StartTimeForTest(), kNoTime);
}

// An empty ring whose frames came long after the last start time (kept
// nothing under span 0, or memory was short for longer than a span) keeps
// frames again as soon as the span is above 0 and memory is there.
TEST_F(FrameHistoryTest, EmptyRingKeepsFramesAgainAfterALongGap)
{
    enum Gap { kSpanZeroFromCreation, kLastRegionRemoved, kMemoryShort };
    for (Gap gap : {kSpanZeroFromCreation, kLastRegionRemoved, kMemoryShort}) {
        SCOPED_TRACE(gap);
        history->SetSpan(0);
        if (gap == kLastRegionRemoved) {
            history->SetSpan(Ms(100));
            ASSERT_EQ(Store(0), 0);
            ASSERT_EQ(Store(40), 0);
            history->SetSpan(0);
        }
        if (gap == kMemoryShort)
            history->SetSpan(Ms(100));
        for (int64_t t = 100; t <= 1000; t += 40) {
            if (gap == kMemoryShort)
                KestFaultInjectAlloc(1);
            ASSERT_EQ(Store(t), gap == kMemoryShort ? 1 : 0);
        }
        KestFaultInjectAlloc(0);
        EXPECT_EQ(history->EntryCountForTest(), 0u);
        history->SetSpan(Ms(100));
        ASSERT_EQ(Store(2000, 10), 0);
        ASSERT_EQ(Store(2040, 11), 0);
        EXPECT_EQ(TimesMs(), (std::vector<int64_t>{2000, 2040}));
        EXPECT_EQ(Lookup(2000), 10);
    }
}

TEST_F(FrameHistoryTest, StoreWithoutMemoryLeavesTheRingAsItWas)
{
    history->SetSpan(Ms(1000));
    for (int64_t t = 0; t < 120; t += 40)
        ASSERT_EQ(Store(t), 0);
    for (uint64_t failing : {1u, 2u}) { // the entry, then its buffer
        SCOPED_TRACE(failing);
        KestFaultInjectAlloc(failing);
        EXPECT_EQ(Store(200, 20), 1);
        KestFaultInjectAlloc(0);
        EXPECT_EQ(TimesMs(), (std::vector<int64_t>{0, 40, 80}));
        EXPECT_EQ(history->StartTimeForTest(), 0);
        EXPECT_EQ(Lookup(200), 1);
    }
}

// A store that the history says leaves the lookups of a range alone changes
// none of them: rings that grow, cycle, stall, run back and jump, with
// ranges around their newest frames, looked up every 5 ms before and after
// each store (times are whole multiples of 10 ms). The answer may be yes
// where nothing changes, but it must be no often enough to let a host run
// ahead: for most stores of a steady clock.
TEST_F(FrameHistoryTest, StoreChangesLookupsSaysSoForEveryChange)
{
    std::mt19937 rng(7);
    uint64_t stores = 0, kept = 0, steadyStores = 0, steadyKept = 0;
    for (int ring = 0; ring < 60; ++ring) {
        history->Clear();
        history->SetSpan(ring % 10 == 0 ? 0 : Ms(50 * (1 + ring % 8)));
        int64_t t = 1000 * (ring % 5) - 2000;
        uint8_t marker = 1;
        for (int k = 0; k < 40; ++k) {
            const int choice = int(rng() % 20);
            const bool steady = choice >= 4;
            t += choice == 0   ? 0
                 : choice == 1 ? -10 * int64_t(rng() % 30)
                 : choice == 2 ? 2000
                               : 10;
            const int64_t lowest = t - 10 * int64_t(rng() % 60),
                          highest = lowest + 10 * int64_t(rng() % 40);
            std::vector<int> before, after;
            for (int64_t ms = lowest; ms <= highest; ms += 5)
                before.push_back(Lookup(ms));
            const PendingLookups pending = {true, Ms(lowest), Ms(highest)};
            const bool changes = history->StoreChangesLookups(Ms(t), pending);
            ASSERT_EQ(Store(t, marker), 0);
            marker = uint8_t(marker % 250 + 1);
            for (int64_t ms = lowest; ms <= highest; ms += 5)
                after.push_back(Lookup(ms));
            if (!changes) {
                ASSERT_EQ(before, after) << "ring " << ring << ", store " << k << " at " << t
                                         << " ms, lookups " << lowest << ".." << highest;
            }
            ++stores;
            kept += changes ? 0 : 1;
            steadyStores += steady ? 1 : 0;
            steadyKept += steady && !changes ? 1 : 0;
        }
        EXPECT_FALSE(history->StoreChangesLookups(Ms(t + 10), PendingLookups{false, 0, 0}));
    }
    EXPECT_GT(kept, stores / 4);
    EXPECT_GT(steadyKept, steadyStores / 3);
}

// The samples that the reduction leaves alone, and the padding, are zero.
TEST_F(FrameHistoryTest, NewBuffersAreZeroFilled)
{
    history->SetSpan(Ms(1000));
    ASSERT_EQ(Store(0, 0xFF), 0);
    ASSERT_EQ(Store(40, 0xFF), 0);
    FramePair pair;
    ASSERT_TRUE(history->PinFramePair(Ms(0), Ms(0), PairShareRequest{0, 0, 0}, &pair));
    const uint8_t* pixels = pair.current;
    const uint32_t stride = pair.stride;
    ASSERT_EQ(stride, kWidth / 2);
    for (uint32_t i = 0; i < kHeight / 2; ++i)
        for (uint32_t j = 0; j < stride; ++j)
            EXPECT_EQ(pixels[i * stride + j], j < 16 ? 0xFF : 0) << i << " " << j;
    const uint8_t* padding = pixels + kWidth * kHeight / 4;
    for (uint32_t k = 0; k < kHalfLumaPadding; ++k)
        EXPECT_EQ(padding[k], 0) << k;
    history->UnpinFramePair(pair);
}

// Sizes whose buffers cannot be had. Taken in 32 bits, the first two
// products wrap to 1 and 0 bytes.
TEST(FrameHistoryHugeFrames, KeepNothingAndRefuseEveryStore)
{
    struct Size {
        uint32_t width, height;
    };
    for (Size s : {Size{0xFFFFFFFFu, 0xFFFFFFFFu}, Size{0x80000000u, 0x80000000u},
                   Size{0xFFFFFFFFu, 0x40000u}}) {
        SCOPED_TRACE(s.width);
        CKestFrameHistory* history = CKestFrameHistory::Create(s.width, s.height);
        ASSERT_NE(history, nullptr);
        EXPECT_EQ(history->Width(), s.width);
        EXPECT_EQ(history->Height(), s.height);
        history->SetSpan(Ms(1000));
        uint8_t frame[64] = {};
        for (int64_t t = 0; t < 200; t += 40)
            EXPECT_EQ(history->StoreFrame(frame, Ms(t), 0xFFFFFFFFu), 1);
        EXPECT_EQ(history->EntryCountForTest(), 0u);
        FramePair pair;
        EXPECT_FALSE(history->PinFramePair(Ms(100), Ms(100), PairShareRequest{0, 0, 0}, &pair));
        CKestFrameHistory::Destroy(history);
    }
}

// Below 16 pixels across or 2 rows down the reduction writes no sample and no
// block exists, so such frames are not kept at all: a host that declares
// 1 x 4294967295 must not make every store allocate a gigabyte.
TEST(FrameHistorySizesWithoutSamples, KeepNothing)
{
    struct Size {
        uint32_t width, height;
    };
    for (Size s : {Size{1, 0xFFFFFFFFu}, Size{15, 4096}, Size{0xFFFFFFFFu, 1}, Size{64, 0}}) {
        SCOPED_TRACE(s.width);
        CKestFrameHistory* history = CKestFrameHistory::Create(s.width, s.height);
        ASSERT_NE(history, nullptr);
        history->SetSpan(Ms(1000));
        uint8_t frame[64] = {};
        KestFaultInjectAlloc(0);
        for (int64_t t = 0; t < 200; t += 40)
            history->StoreFrame(frame, Ms(t), 32);
        EXPECT_EQ(KestFaultInjectAlloc(0), 0u); // not one allocation
        EXPECT_EQ(history->EntryCountForTest(), 0u);
        CKestFrameHistory::Destroy(history);
    }
}

} // namespace

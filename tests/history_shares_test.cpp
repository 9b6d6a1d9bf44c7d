// Pairs of frames pinned together and the shares their readers keep with
// them: which pair a share holds for, when it is cleared, when an entry takes
// its buffers on or gives them up, and what a shortage of memory leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <vector>

#include "frame_history.h"
#include "kest_memory.h"
#include "kest_time.h"

namespace {

const uint32_t kWidth = 32;
const uint32_t kHeight = 4;
const uint32_t kPitch = 2 * kWidth;
const uint64_t kShareBytes = 96;
const auto kPatience = std::chrono::seconds(10);

FrameTime Ms(int64_t ms)
{
    return ms * kTicksPerMillisecond;
}

PairShareRequest Request(uint32_t key, uint64_t bytes = kShareBytes, uint64_t clear = 8)
{
    return PairShareRequest{key, bytes, clear};
}

class PairTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        history = CKestFrameHistory::Create(kWidth, kHeight);
        ASSERT_NE(history, nullptr);
        history->SetSpan(Ms(100)); // 0, 40, 80 kept; 120 overwrites 0
    }
    void TearDown() override { CKestFrameHistory::Destroy(history); }

    int32_t Store(int64_t ms, uint8_t marker = 1)
    {
        std::vector<uint8_t> frame(kPitch * kHeight, marker);
        return history->StoreFrame(frame.data(), Ms(ms), kPitch);
    }
    FramePair Pin(int64_t t, int64_t r, const PairShareRequest& request)
    {
        FramePair pair = {};
        EXPECT_TRUE(history->PinFramePair(Ms(t), Ms(r), request, &pair));
        return pair;
    }

    CKestFrameHistory* history = nullptr;
};

TEST_F(PairTest, PinsBothFramesOrNeither)
{
    ASSERT_EQ(Store(0, 10), 0);
    ASSERT_EQ(Store(40, 11), 0);
    ASSERT_EQ(Store(80, 12), 0);
    FramePair pair = {};
    // Either frame missing: nothing pinned, so the overwrite of 0 never waits.
    EXPECT_FALSE(history->PinFramePair(Ms(80), Ms(-40), Request(0, 0, 0), &pair));
    EXPECT_FALSE(history->PinFramePair(Ms(-40), Ms(0), Request(0, 0, 0), &pair));
    ASSERT_TRUE(history->PinFramePair(Ms(80), Ms(0), Request(0, 0, 0), &pair));
    EXPECT_EQ(pair.current[0], 12);
    EXPECT_EQ(pair.reference[0], 10);
    EXPECT_EQ(pair.stride, kWidth / 2);
    EXPECT_EQ(pair.shared, nullptr) << "no share asked for";
    // The pair holds its reference against the overwrite until it is unpinned.
    std::future<int32_t> overwrite = std::async(std::launch::async, [this] { return Store(120); });
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (history->PinWaitersForTest() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(history->PinWaitersForTest(), 1);
    EXPECT_EQ(pair.reference[0], 10);
    history->UnpinFramePair(pair);
    ASSERT_EQ(overwrite.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(overwrite.get(), 0);
    EXPECT_EQ(history->EntryTimeForTest(2), Ms(120));
}

TEST_F(PairTest, NoShareUntilEntriesAreGivenOne)
{
    ASSERT_EQ(Store(0), 0);
    ASSERT_EQ(Store(40), 0);
    history->SetPairShares(1, kShareBytes);
    // Reduced before the call: no buffer yet.
    FramePair early = Pin(40, 0, Request(7));
    EXPECT_EQ(early.shared, nullptr);
    history->UnpinFramePair(early);
    ASSERT_EQ(Store(80), 0);
    FramePair pair = Pin(80, 40, Request(7));
    ASSERT_NE(pair.shared, nullptr);
    history->UnpinFramePair(pair);
    EXPECT_EQ(history->ShareBytesForTest(), kShareBytes);
}

// One share per entry: the readers of one pair under one key find the same
// bytes, cleared once when the share was made to hold for them; another key
// or another reference takes it over only once nobody holds it, cleared.
TEST_F(PairTest, AShareHoldsForOnePairAndKey)
{
    history->SetPairShares(1, kShareBytes);
    ASSERT_EQ(Store(0), 0);
    ASSERT_EQ(Store(40), 0);
    ASSERT_EQ(Store(80), 0);
    FramePair a = Pin(80, 40, Request(7));
    ASSERT_NE(a.shared, nullptr);
    for (int b = 0; b < 8; ++b)
        EXPECT_EQ(a.shared[b], 0) << "byte " << b;
    a.shared[0] = 0x33;
    a.shared[50] = 0x44;
    FramePair b = Pin(80, 40, Request(7));
    EXPECT_EQ(b.shared, a.shared);
    EXPECT_EQ(b.shared[0], 0x33) << "the second reader must see the first one's work";
    // In use: another key or another reference gets none.
    FramePair otherKey = Pin(80, 40, Request(8));
    FramePair otherReference = Pin(80, 0, Request(7));
    EXPECT_EQ(otherKey.shared, nullptr);
    EXPECT_EQ(otherReference.shared, nullptr);
    for (const FramePair* p : {&a, &b, &otherKey, &otherReference})
        history->UnpinFramePair(*p);
    // Nobody holds it: the same pair and key still find the work...
    FramePair again = Pin(80, 40, Request(7));
    EXPECT_EQ(again.shared[0], 0x33);
    history->UnpinFramePair(again);
    // ...and another reference takes it over, cleared.
    FramePair taken = Pin(80, 0, Request(7));
    ASSERT_NE(taken.shared, nullptr);
    EXPECT_EQ(taken.shared[0], 0);
    EXPECT_EQ(taken.shared[50], 0x44) << "only the leading bytes asked for are cleared";
    history->UnpinFramePair(taken);
    // A request larger than the buffers gets none.
    FramePair large = Pin(80, 40, Request(7, kShareBytes + 1));
    EXPECT_EQ(large.shared, nullptr);
    history->UnpinFramePair(large);
}

// A share never outlives its frames: after a new frame in the newer entry,
// or a cleared ring, the pair's readers start from cleared bytes.
TEST_F(PairTest, ANewFrameEndsTheShare)
{
    history->SetPairShares(1, kShareBytes);
    ASSERT_EQ(Store(0), 0);
    ASSERT_EQ(Store(40), 0);
    FramePair a = Pin(40, 0, Request(7));
    ASSERT_NE(a.shared, nullptr);
    a.shared[0] = 0x55;
    history->UnpinFramePair(a);
    // A time not after the newest replaces it: the pair (40, 0) is new.
    ASSERT_EQ(Store(40), 0);
    FramePair b = Pin(40, 0, Request(7));
    ASSERT_NE(b.shared, nullptr);
    EXPECT_EQ(b.shared[0], 0);
    b.shared[0] = 0x66;
    history->UnpinFramePair(b);
    // The same times again in a ring that was emptied.
    history->Clear();
    ASSERT_EQ(Store(0), 0);
    ASSERT_EQ(Store(40), 0);
    FramePair c = Pin(40, 0, Request(7));
    ASSERT_NE(c.shared, nullptr);
    EXPECT_EQ(c.shared[0], 0);
    history->UnpinFramePair(c);
}

TEST_F(PairTest, EntriesGiveTheirSharesUpAsFramesComeIn)
{
    history->SetPairShares(1, kShareBytes);
    for (int64_t t = 0; t <= 400; t += 40)
        ASSERT_EQ(Store(t), 0);
    const uint32_t entries = history->EntryCountForTest();
    EXPECT_EQ(history->ShareBytesForTest(), entries * kShareBytes);
    history->SetPairShares(0, kShareBytes);
    EXPECT_EQ(history->ShareBytesForTest(), entries * kShareBytes) << "kept until the next frame";
    for (int64_t t = 440; t <= 840; t += 40)
        ASSERT_EQ(Store(t), 0);
    EXPECT_EQ(history->ShareBytesForTest(), 0u);
}

// A share's buffer that cannot be had leaves the frame kept and its pairs
// without a share; the next frame into the entry tries again.
TEST_F(PairTest, NoMemoryForAShareKeepsTheFrame)
{
    history->SetPairShares(1, kShareBytes);
    ASSERT_EQ(Store(0), 0);
    // Storing 40 allocates the entry, its pixels, then its share.
    KestFaultInjectAlloc(3);
    EXPECT_EQ(Store(40, 7), 0);
    KestFaultInjectAlloc(0);
    EXPECT_EQ(history->EntryCountForTest(), 2u);
    FramePair pair = Pin(40, 0, Request(7));
    EXPECT_EQ(pair.current[0], 7);
    EXPECT_EQ(pair.shared, nullptr);
    history->UnpinFramePair(pair);
    ASSERT_EQ(Store(40, 8), 0); // the newest again: the same entry
    FramePair retried = Pin(40, 0, Request(7));
    EXPECT_NE(retried.shared, nullptr);
    history->UnpinFramePair(retried);
}

} // namespace

// ---- The reductions an entry keeps ----

// The mean image and the luma plane are kept for the frames stored while
// readers ask for them, and given up as frames come in once nobody does; a
// pair is pinned for what its reader needs only where both frames have it.
TEST_F(PairTest, EntriesKeepTheReductionsAskedForOnly)
{
    for (int64_t t = 0; t <= 120; t += 40)
        ASSERT_EQ(Store(t, 9), 0);
    EXPECT_EQ(history->PlaneBytesForTest(), 0u);
    FramePair pair = {};
    EXPECT_FALSE(history->PinFramePair(Ms(120), Ms(80), Request(0, 0), &pair, kReduceMean));
    history->SetReductions(kReduceMean | kReduceLuma);
    ASSERT_EQ(Store(160, 9), 0);
    // The frame before was stored without them.
    EXPECT_FALSE(history->PinFramePair(Ms(160), Ms(120), Request(0, 0), &pair, kReduceMean));
    ASSERT_EQ(Store(200, 9), 0);
    ASSERT_TRUE(
        history->PinFramePair(Ms(200), Ms(160), Request(0, 0), &pair, kReduceMean | kReduceLuma));
    EXPECT_EQ(pair.currentMean[0], 9);
    EXPECT_EQ(pair.referenceLuma[0], 9);
    EXPECT_EQ(pair.lumaStride, KestLumaStride(kWidth));
    history->UnpinFramePair(pair);
    // The contract's image was not asked for, so it was not reduced.
    EXPECT_FALSE(history->PinFramePair(Ms(200), Ms(160), Request(0, 0), &pair, kReducePoint));
    const uint32_t entries = history->EntryCountForTest();
    const uint64_t each = (uint64_t)kWidth * kHeight / 4 + kHalfLumaPadding +
                          KestLumaStride(kWidth) * KestLumaRows(kHeight) + kHalfLumaPadding;
    EXPECT_EQ(history->PlaneBytesForTest(), 2 * each);
    EXPECT_LE(entries, 4u);
    history->SetReductions(kReducePoint);
    for (int64_t t = 240; t <= 480; t += 40)
        ASSERT_EQ(Store(t), 0);
    EXPECT_EQ(history->PlaneBytesForTest(), 0u);
}

// A store with the mean image reads every row below 2 (H / 2), the
// contract's image every second one: the bytes a host must hand over.
TEST_F(PairTest, TheMeanImageReadsEveryRow)
{
    EXPECT_EQ(history->BytesRead(kPitch), KestHalfLumaBytesRead(kPitch, kWidth, kHeight));
    history->SetReductions(kReduceMean);
    EXPECT_EQ(history->BytesRead(kPitch), 3u * kPitch + 2 * kWidth);
}

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "frame_history.h"
#include "kest_time.h"

namespace {

const uint32_t kWidth = 32;
const uint32_t kHeight = 2;
const uint32_t kPitch = 2 * kWidth;
const auto kPatience = std::chrono::seconds(10);

FrameTime Ms(int64_t ms)
{
    return ms * kTicksPerMillisecond;
}

// A one-shot flag that a test waits for with a time limit.
class Latch {
public:
    void Open()
    {
        std::lock_guard<std::mutex> hold(mutex);
        open = true;
        cv.notify_all();
    }
    bool WaitOpen()
    {
        std::unique_lock<std::mutex> hold(mutex);
        return cv.wait_for(hold, kPatience, [this] { return open; });
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
};

// A detector stand-in: pins the frame at a time on its own thread, holds it
// until told, then unpins it from that same thread.
class Pinner {
public:
    Pinner(CKestFrameHistory* history, FrameTime t)
        : thread([this, history, t] {
              FramePair pair;
              if (history->PinFramePair(t, t, PairShareRequest{0, 0, 0}, &pair))
                  pixels = pair.current;
              pinned.Open();
              if (release.WaitOpen() && pixels)
                  history->UnpinFramePair(pair);
              unpinned.Open();
          })
    {
    }
    ~Pinner()
    {
        release.Open();
        thread.join();
    }

    const uint8_t* pixels = nullptr; // read after pinned has opened
    Latch pinned;
    Latch release;
    Latch unpinned;

private:
    std::thread thread;
};

// Waits, with a limit, until an operation is parked on a pin; false if the
// operation ended first or the limit passed.
bool WaitUntilParked(CKestFrameHistory* history, std::future<void>& operation)
{
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (history->PinWaitersForTest() == 1)
            return true;
        if (operation.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready)
            return false;
    }
    return false;
}

bool Ended(std::future<void>& operation)
{
    return operation.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

class PinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        history = CKestFrameHistory::Create(kWidth, kHeight);
        ASSERT_NE(history, nullptr);
        // Span 100 ms: 0, 40 and 80 are kept, and 120 overwrites 0.
        history->SetSpan(Ms(100));
        for (uint8_t k = 0; k < 3; ++k)
            ASSERT_EQ(Store(40 * k, 10 + k), 0);
    }
    void TearDown() override { CKestFrameHistory::Destroy(history); }

    int32_t Store(int64_t ms, uint8_t marker)
    {
        std::vector<uint8_t> frame(kPitch * kHeight, marker);
        return history->StoreFrame(frame.data(), Ms(ms), kPitch);
    }

    std::future<void> StartOperation(bool clear)
    {
        return std::async(std::launch::async, [this, clear] {
            if (clear)
                history->Clear();
            else
                EXPECT_EQ(Store(120, 13), 0);
        });
    }

    void ExpectDone(bool clear)
    {
        EXPECT_TRUE(history->LinksConsistentForTest());
        if (clear) {
            EXPECT_EQ(history->EntryCountForTest(), 0u);
            EXPECT_EQ(history->StartTimeForTest(), kNoTime);
            return;
        }
        EXPECT_EQ(history->EntryCountForTest(), 3u);
        EXPECT_EQ(history->EntryTimeForTest(0), Ms(40));
        EXPECT_EQ(history->EntryTimeForTest(2), Ms(120));
        EXPECT_EQ(history->StartTimeForTest(), 0);
    }

    CKestFrameHistory* history = nullptr;
};

struct PinCase {
    bool clear; // the operation that meets the pins: overwrite or clear
    bool firstUnpinsFirst;
};

std::string Name(const PinCase& c)
{
    return std::string(c.clear ? "Clear" : "Overwrite") +
           (c.firstUnpinsFirst ? "FirstUnpinsFirst" : "SecondUnpinsFirst");
}
void PrintTo(const PinCase& c, std::ostream* os)
{
    *os << Name(c);
}

class TwoPinsTest : public PinTest, public ::testing::WithParamInterface<PinCase> {};

// Two detectors pin the oldest frame; the store that must overwrite it, or a
// clear, waits until both pins are gone, in either order, then proceeds.
TEST_P(TwoPinsTest, OperationWaitsForTheLastPin)
{
    PinCase c = GetParam();
    std::future<void> operation; // declared first: its end waits for the pinners' release
    Pinner first(history, Ms(10));
    Pinner second(history, Ms(20));
    ASSERT_TRUE(first.pinned.WaitOpen());
    ASSERT_TRUE(second.pinned.WaitOpen());
    ASSERT_NE(first.pixels, nullptr);
    ASSERT_EQ(first.pixels, second.pixels);
    const uint8_t* pixels = first.pixels;

    operation = StartOperation(c.clear);
    ASSERT_TRUE(WaitUntilParked(history, operation));
    EXPECT_EQ(pixels[0], 10);

    Pinner& early = c.firstUnpinsFirst ? first : second;
    Pinner& late = c.firstUnpinsFirst ? second : first;
    early.release.Open();
    ASSERT_TRUE(early.unpinned.WaitOpen());
    EXPECT_FALSE(Ended(operation));
    EXPECT_EQ(history->PinWaitersForTest(), 1);
    EXPECT_EQ(pixels[0], 10);

    late.release.Open();
    ASSERT_TRUE(late.unpinned.WaitOpen());
    ASSERT_EQ(operation.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(history->PinWaitersForTest(), 0);
    ExpectDone(c.clear);
}

INSTANTIATE_TEST_SUITE_P(History, TwoPinsTest,
                         ::testing::Values(PinCase{false, true}, PinCase{false, false},
                                           PinCase{true, true}, PinCase{true, false}),
                         [](const ::testing::TestParamInfo<PinCase>& info) {
                             return Name(info.param);
                         });

// Unpins beyond the pins taken change nothing: a later pin still holds the
// frame against an overwrite.
TEST_F(PinTest, ExtraUnpinsAreIgnored)
{
    FramePair pair;
    ASSERT_TRUE(history->PinFramePair(Ms(0), Ms(0), PairShareRequest{0, 0, 0}, &pair));
    const uint8_t* pixels = pair.current;
    history->UnpinFramePair(pair);
    history->UnpinFramePair(pair);
    std::future<void> operation;
    Pinner holder(history, Ms(0));
    ASSERT_TRUE(holder.pinned.WaitOpen());
    ASSERT_EQ(holder.pixels, pixels);

    operation = StartOperation(false);
    ASSERT_TRUE(WaitUntilParked(history, operation));
    holder.release.Open();
    ASSERT_EQ(operation.wait_for(kPatience), std::future_status::ready);
    ExpectDone(false);
}

// Pins on other entries do not hold up the overwrite of the oldest.
TEST_F(PinTest, PinsOnOtherEntriesDoNotHoldTheOverwrite)
{
    Pinner holder(history, Ms(40));
    ASSERT_TRUE(holder.pinned.WaitOpen());
    ASSERT_NE(holder.pixels, nullptr);
    std::future<void> operation = StartOperation(false);
    ASSERT_EQ(operation.wait_for(kPatience), std::future_status::ready);
    ExpectDone(false);
    EXPECT_EQ(holder.pixels[0], 11);
}

} // namespace

// Shared pieces of the detector tests: a look inside the detector, a callback
// recorder that can hold the worker, and a small history of flat frames.
#ifndef KEST_TESTS_DETECTOR_SUPPORT_H
#define KEST_TESTS_DETECTOR_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "frame_history.h"
#include "kest_atomic.h"
#include "kest_platform.h"
#include "motion_detector.h"

struct CKestMotionDetectorProbe {
    struct Queue {
        int32_t readIndex;
        int32_t writeIndex;
        FrameTime slots[kTimeQueueSlots];
        int Occupied() const
        {
            int n = 0;
            for (FrameTime t : slots)
                n += t != kNoTime;
            return n;
        }
        bool Holds(FrameTime t) const
        {
            for (FrameTime s : slots)
                if (s == t)
                    return true;
            return false;
        }
    };
    static Queue QueueOf(CKestMotionDetector* d)
    {
        Queue q;
        KestLockEnter(&d->detectorLock);
        q.readIndex = d->readIndex;
        q.writeIndex = d->writeIndex;
        for (int i = 0; i < kTimeQueueSlots; ++i)
            q.slots[i] = d->timeQueue[i];
        KestLockLeave(&d->detectorLock);
        return q;
    }
    static int32_t ReadIndex(CKestMotionDetector* d) { return QueueOf(d).readIndex; }
    static bool StopRequested(CKestMotionDetector* d)
    {
        return KestAtomicLoad32(&d->stopRequested) != 0;
    }
    static FrameTime LastMotionTime(CKestMotionDetector* d)
    {
        return KestAtomicLoad64(&d->lastMotionTime);
    }
    // The fields below are read only while the worker is known to be idle.
    static int32_t ReportedState(CKestMotionDetector* d) { return d->reportedState; }
    static int32_t Enable(CKestMotionDetector* d) { return d->enable; }
    static uint16_t HoldSeconds(CKestMotionDetector* d) { return d->holdSeconds; }
    static uint16_t BlockWidth(CKestMotionDetector* d) { return d->blockWidth; }
    static uint16_t BlockHeight(CKestMotionDetector* d) { return d->blockHeight; }
    static const uint16_t* Map(CKestMotionDetector* d) { return d->sensitivityMap; }
    static bool HasScratch(CKestMotionDetector* d) { return d->blockScratch != nullptr; }
    static MotionCallback Callback(CKestMotionDetector* d) { return d->callback; }
    static uint64_t Context(CKestMotionDetector* d) { return d->context; }
    static bool HasWorker(CKestMotionDetector* d) { return d->workerThread != nullptr; }
    // Set before the first post.
    static void SetDrainedHook(CKestMotionDetector* d, void (*hook)(void*), void* arg)
    {
        d->queueDrainedHook = hook;
        d->queueDrainedHookArg = arg;
    }
    // The state step of the evaluation, for a verdict given directly.
    static void UpdateReportedState(CKestMotionDetector* d, FrameTime t, int32_t motion)
    {
        d->UpdateReportedState(t, motion);
    }
};

namespace kest_test {

static const int64_t kMs = 10000;
static const int64_t kSec = 10000000;
static const auto kPatience = std::chrono::seconds(10);

struct Call {
    int32_t regionId;
    FrameTime time;
    int32_t state;
    bool firstOnItsThread;
    bool operator==(const Call& o) const
    {
        return regionId == o.regionId && time == o.time && state == o.state;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Call& c)
{
    return os << "{region " << c.regionId << ", time " << c.time << ", state " << c.state << "}";
}

// Records callbacks and worker drains. Callback number k (from 1) returns
// only once Allow(k) or more has been given, so a test can hold the worker
// inside a chosen evaluation.
class Recorder {
public:
    static void OnMotion(int32_t regionId, FrameTime time, int32_t state, uint64_t context)
    {
        static thread_local int callsOnThisThread = 0;
        Recorder* r = (Recorder*)(uintptr_t)context;
        std::unique_lock<std::mutex> lock(r->mu);
        r->calls.push_back({regionId, time, state, callsOnThisThread++ == 0});
        size_t number = r->calls.size();
        r->cv.notify_all();
        r->cv.wait(lock, [&] { return r->allowed >= number; });
    }
    static void OnDrained(void* arg)
    {
        Recorder* r = (Recorder*)arg;
        std::lock_guard<std::mutex> lock(r->mu);
        ++r->drains;
        if (r->onFirstDrain && r->drains == 1)
            r->onFirstDrain();
        r->cv.notify_all();
    }

    uint64_t Context() { return (uint64_t)(uintptr_t)this; }
    void HoldFrom(size_t number)
    {
        std::lock_guard<std::mutex> lock(mu);
        allowed = number - 1;
    }
    void Allow(size_t number)
    {
        std::lock_guard<std::mutex> lock(mu);
        allowed = number;
        cv.notify_all();
    }
    void AllowAll() { Allow(SIZE_MAX); }
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(mu);
        return calls;
    }
    // Waits until pred() holds, re-testing on every callback and drain and at
    // least every millisecond; false after kPatience.
    bool WaitFor(const std::function<bool()>& pred)
    {
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        std::unique_lock<std::mutex> lock(mu);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            cv.wait_for(lock, std::chrono::milliseconds(1));
        }
        return true;
    }
    // Only inside WaitFor's predicate (the recorder's lock held).
    size_t CallCount() const { return calls.size(); }
    int Drains() const { return drains; }

    std::function<void()> onFirstDrain; // runs on the worker, set before the first post

private:
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Call> calls;
    size_t allowed = SIZE_MAX;
    int drains = 0;
};

// Frames of 32 x 32 pixels, a single flat luma each; four blocks of 16 x 16
// that accept only identical samples (radius 0, threshold 0), so a frame
// compared with a frame of another luma shows motion, with its own luma none.
static const uint32_t kWidth = 32;
static const uint32_t kHeight = 32;
static const int kBlocks = 4;
static const uint16_t kExactMatch[kBlocks] = {0, 0, 0, 0};

class FlatHistory {
public:
    FlatHistory() : history(CKestFrameHistory::Create(kWidth, kHeight))
    {
        history->SetSpan(1000000 * kSec);
    }
    ~FlatHistory() { CKestFrameHistory::Destroy(history); }
    void Store(FrameTime t, uint8_t luma)
    {
        std::vector<uint8_t> frame(kWidth * kHeight * 2);
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = (i % 2 == 0) ? luma : 128;
        ASSERT_EQ(0, history->StoreFrame(frame.data(), t, kWidth * 2));
    }
    // A frame at t - interval and one at t that the block match tells apart
    // exactly when motion is asked for. Steps go in rising time.
    void Step(FrameTime t, bool motion, int64_t interval)
    {
        Store(t - interval, 0);
        Store(t, motion ? 200 : 0);
    }
    CKestFrameHistory* get() { return history; }

private:
    CKestFrameHistory* history;
};

inline MotionRegionConfig RegionRecord(Recorder* recorder, uint16_t intervalMs,
                                       uint16_t holdSeconds)
{
    MotionRegionConfig c = {};
    c.regionId = 7;
    c.enable = 1;
    c.intervalMs = intervalMs;
    c.holdSeconds = holdSeconds;
    c.blockWidth = 16;
    c.blockHeight = 16;
    c.sensitivityMap = kExactMatch;
    c.sensitivityCount = kBlocks;
    c.callback = Recorder::OnMotion;
    c.context = recorder->Context();
    return c;
}

// A configured detector over a flat history, with its worker observed. The
// worker is let go before the detector is destroyed, also when a test fails
// while holding it.
class Rig {
public:
    explicit Rig(uint16_t intervalMs = 10, uint16_t holdSeconds = 1)
        : interval(intervalMs * kMs),
          detector(new CKestMotionDetector(history.get(), kWidth, kHeight))
    {
        CKestMotionDetectorProbe::SetDrainedHook(detector, Recorder::OnDrained, &recorder);
        MotionRegionConfig c = RegionRecord(&recorder, intervalMs, holdSeconds);
        configured = detector->Configure(&c);
    }
    ~Rig() { Destroy(); }
    void Destroy()
    {
        recorder.AllowAll();
        delete detector;
        detector = nullptr;
    }
    void Step(FrameTime t, bool motion) { history.Step(t, motion, interval); }
    bool WaitReadIndex(int32_t index)
    {
        return recorder.WaitFor(
            [&] { return CKestMotionDetectorProbe::ReadIndex(detector) == index; });
    }
    bool WaitCalls(size_t n)
    {
        return recorder.WaitFor([&] { return recorder.CallCount() >= n; });
    }

    int64_t interval;
    FlatHistory history;
    Recorder recorder;
    CKestMotionDetector* detector;
    int32_t configured = -1;
};

} // namespace kest_test

#endif

// Shared pieces of the reliability tests: per-placement callback checking,
// a moving scene, bounded calls and heap measurement.
#ifndef KEST_TESTS_RELIABILITY_SUPPORT_H
#define KEST_TESTS_RELIABILITY_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <malloc.h>

#include "KestMotionDetect.h"

namespace kest_reliability {

static const int64_t kMs = 10000; // 100-ns ticks

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KEST_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KEST_SANITIZED_HEAP 1
#endif
#endif

#if defined(KEST_SANITIZED_HEAP)
// From the sanitizer runtime (ASan and TSan both have it); GCC ships no
// header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

// Bytes the process holds on the C heap now (the sanitizer's count when the
// sanitizer owns the heap, glibc's otherwise).
inline uint64_t HeapBytesInUse()
{
#if defined(KEST_SANITIZED_HEAP)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd; // chunks in the arenas, and mapped ones
#endif
}

// One region placement. A callback finds its tracker through the context the
// record carried; the reported states of one detector must alternate 1, 0, 1.
// A tracker retired (its detector gone, or never ready) must hear nothing.
struct Tracker {
    std::atomic<uint64_t> generation{0};
    std::atomic<int32_t> regionId{0};
    std::atomic<int32_t> lastState{0};
    std::atomic<int32_t> calls{0};
    std::atomic<int32_t> ones{0};
    std::atomic<int32_t> zeros{0};
    std::atomic<bool> retired{false};
};

// A ring of trackers; a placement's context is its generation, and the slot
// is the generation modulo the ring size. Breaches are counted, the first is
// described.
class TrackerPool {
public:
    static const uint32_t kSlots = 1u << 14;

    static TrackerPool& Get()
    {
        static TrackerPool pool;
        return pool;
    }

    // A fresh tracker for a region record; the returned context goes into it.
    uint64_t Place(int32_t regionId)
    {
        uint64_t gen = next_.fetch_add(1) + 1;
        Tracker& t = slots_[gen % kSlots];
        t.regionId.store(regionId);
        t.lastState.store(0);
        t.calls.store(0);
        t.ones.store(0);
        t.zeros.store(0);
        t.retired.store(false);
        t.generation.store(gen);
        return gen;
    }

    Tracker& At(uint64_t context) { return slots_[context % kSlots]; }
    void Retire(uint64_t context)
    {
        if (context)
            At(context).retired.store(true);
    }

    static void OnMotion(int32_t regionId, FrameTime time, int32_t state, uint64_t context)
    {
        Get().Record(regionId, time, state, context);
    }

    int32_t Breaches() const { return breaches_.load(); }
    std::string FirstBreach()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_;
    }
    uint64_t Callbacks() const { return callbacks_.load(); }

    // Waits up to the bound for the tracker to have at least n calls.
    template <typename Duration> bool WaitForCalls(uint64_t context, int32_t n, Duration bound)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return At(context).calls.load() >= n; });
    }

private:
    void Record(int32_t regionId, FrameTime, int32_t state, uint64_t context)
    {
        callbacks_.fetch_add(1);
        Tracker& t = At(context);
        if (t.generation.load() != context)
            Breach("callback with a context whose region is long gone", regionId, state);
        else if (t.retired.load())
            Breach("callback for a region that was removed, replaced or inert", regionId, state);
        else if (t.regionId.load() != regionId)
            Breach("callback region id differs from the record's", regionId, state);
        else if (state != 0 && state != 1)
            Breach("callback state is neither 0 nor 1", regionId, state);
        else if (t.lastState.exchange(state) == state)
            Breach(state ? "motion reported twice in a row"
                         : "no motion reported twice in a row"
                           " (or first)",
                   regionId, state);
        (state ? t.ones : t.zeros).fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            t.calls.fetch_add(1);
        }
        cv_.notify_all();
    }

    void Breach(const char* what, int32_t regionId, int32_t state)
    {
        if (breaches_.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            char text[256];
            snprintf(text, sizeof text, "%s (region %d, state %d)", what, regionId, state);
            first_ = text;
        }
    }

    Tracker slots_[kSlots];
    std::atomic<uint64_t> next_{0};
    std::atomic<int32_t> breaches_{0};
    std::atomic<uint64_t> callbacks_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string first_;
};

// A region record over the whole frame: one entry per 16 x 16 block.
struct RegionRecord {
    MotionRegionConfig config;
    uint16_t map[45 * 36]; // enough for 720 x 576

    RegionRecord(int32_t regionId, uint32_t width, uint32_t height, uint16_t intervalMs,
                 uint16_t holdSeconds, uint64_t context)
    {
        memset(&config, 0, sizeof config);
        uint32_t blocks = (width / 16) * (height / 16);
        for (uint32_t i = 0; i < blocks && i < sizeof map / sizeof map[0]; ++i)
            map[i] = (uint16_t)(4 << 8 | 1); // threshold 4, radius 1
        config.regionId = regionId;
        config.enable = 1;
        config.intervalMs = intervalMs;
        config.holdSeconds = holdSeconds;
        config.blockWidth = 16;
        config.blockHeight = 16;
        config.sensitivityMap = map;
        config.sensitivityCount = blocks;
        config.callback = TrackerPool::OnMotion;
        config.context = context;
    }
};

// A flat grey scene with a bright 32 x 32 square that moves 24 pixels right
// per frame (still when moving is false), in YUY2, rows pitch bytes apart.
inline void DrawScene(uint8_t* frame, uint32_t width, uint32_t height, uint32_t pitch,
                      uint32_t index, bool moving)
{
    for (uint32_t y = 0; y < height; ++y)
        memset(frame + (uint64_t)y * pitch, 60, (size_t)width * 2);
    uint32_t span = width > 32 ? width - 32 : 1;
    uint32_t x0 = moving ? (index * 24) % span : 0;
    uint32_t y0 = height > 32 ? (index * 8) % (height - 32) : 0;
    if (!moving)
        y0 = 0;
    for (uint32_t y = y0; y < y0 + 32 && y < height; ++y) {
        uint8_t* row = frame + (uint64_t)y * pitch;
        for (uint32_t x = x0; x < x0 + 32 && x < width; ++x)
            row[2 * x] = 220;
    }
}

// Runs fn on its own thread and waits for it at most bound; a call that has
// not returned by then is a hang, reported by aborting the test program
// with the given description (the stuck thread cannot be taken back).
template <typename Fn> void CallWithin(std::chrono::seconds bound, const char* what, Fn fn)
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread worker([&] {
        fn();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, bound, [&] { return done; })) {
            fprintf(stderr, "HANG: %s did not return within %lld s\n", what,
                    (long long)bound.count());
            fflush(stderr);
            std::abort();
        }
    }
    worker.join();
}

} // namespace kest_reliability

#endif

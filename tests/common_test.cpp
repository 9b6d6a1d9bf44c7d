/*
 * Exercises the low-level helpers on their own: aligned allocation, size and time arithmetic at
 * the 64-bit limits, the scoped lock, and the events and threads of the platform layer. Expected
 * values sit at the edges where a sum wraps or an alignment step changes. The failure tests arm an
 * injected fault, see one creation refused, and then, for allocations and events, check that
 * creation works again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <thread>

#include "auto_lock.h"
#include "kest_memory.h"
#include "kest_platform.h"
#include "kest_time.h"

namespace {

TEST(AlignedAlloc16, AlignsAndRecordsTheDistance)
{
    for (uint64_t n : {0ull, 1ull, 3ull, 16ull, 17ull, 4096ull, 100003ull}) {
        uint8_t* p = (uint8_t*)AlignedAlloc16(n);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ((uintptr_t)p % 16, 0u) << n;
        uint32_t distance;
        // The distance back to the block's start is stored in the 4 bytes just below the returned
        // pointer.
        memcpy(&distance, p - 4, 4);
        // More than 4 bytes past the block's start, and the first such boundary.
        EXPECT_GE(distance, 5u);
        // A block starting at 12 modulo 16 gives 20, since the boundary 4 bytes on is too near;
        // one starting at 11 gives 5.
        EXPECT_LE(distance, 20u);
        memset(p, 0xCD, n); // the whole request is usable (ASan checks)
        AlignedFree16(p);
    }
    AlignedFree16(nullptr);
}

TEST(AlignedAlloc16, RefusesSizesThatOverflow)
{
    EXPECT_EQ(AlignedAlloc16(UINT64_MAX), nullptr);
    // The smallest size that wraps when the largest distance is added: UINT64_MAX - 19 + 20 is 0.
    EXPECT_EQ(AlignedAlloc16(UINT64_MAX - 19), nullptr);
}

TEST(AlignedAlloc16, ReportsHeapFailure)
{
    KestFaultInjectAlloc(1);
    EXPECT_EQ(AlignedAlloc16(64), nullptr);
    KestFaultInjectAlloc(0);
    void* p = AlignedAlloc16(64);
    EXPECT_NE(p, nullptr);
    AlignedFree16(p);
}

TEST(SizeArithmetic, DetectsOverflow)
{
    uint64_t out = 0;
    // The product, 17179344900, needs more than 32 bits but fits in 64.
    EXPECT_TRUE(KestSizeMul(65535ull * 65535ull, 4, &out));
    EXPECT_FALSE(KestSizeMul(UINT64_MAX / 2, 3, &out));
    EXPECT_FALSE(KestSizeAdd(UINT64_MAX, 1, &out));
}

TEST(TimeArithmetic, WrapsInsteadOfOverflowing)
{
    EXPECT_EQ(KestTimeDiff(INT64_MIN, 1), INT64_MAX);
    EXPECT_EQ(KestTimeDiff(INT64_MAX, -1), INT64_MIN);
    // One step below INT64_MIN is INT64_MAX, so 10000 steps end at INT64_MAX - 9999.
    EXPECT_EQ(KestTimeMinus(INT64_MIN, 10000), INT64_MAX - 9999);
    EXPECT_EQ(KestTimeDiff(5, 3), 2);
}

// True when another thread can take and release the lock within a bounded wait.
bool LockIsFree(KestCriticalSection* cs)
{
    // The try must come from another thread: the lock is recursive, so its owner could enter a
    // lock that was never released.
    auto done = std::async(std::launch::async, [cs] {
        KestLockEnter(cs);
        KestLockLeave(cs);
    });
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Path 0 returns before the loop, 1 and 2 from inside it, and 7 runs through to the end.
int LeaveEarlyOrLate(KestCriticalSection* cs, int path)
{
    CAutoLock lock(cs);
    if (path == 0)
        return 0;
    for (int i = 0; i < 3; ++i) {
        if (i == path)
            return i;
    }
    return -1;
}

TEST(CAutoLock, ReleasesOnEveryPath)
{
    KestCriticalSection cs;
    ASSERT_TRUE(KestLockInit(&cs));
    for (int path : {0, 1, 2, 7}) {
        LeaveEarlyOrLate(&cs, path);
        EXPECT_TRUE(LockIsFree(&cs)) << path;
    }
    {
        CAutoLock outer(&cs);
        CAutoLock inner(&cs); // recursive for the owning thread
    }
    EXPECT_TRUE(LockIsFree(&cs));
    KestLockDelete(&cs);
}

TEST(CAutoLock, NullLockIsIgnored)
{
    CAutoLock lock(nullptr);
    SUCCEED();
}

TEST(Platform, AutoResetEventWakesOneWaitAndConsumesTheSignal)
{
    KestEventHandle ev = KestEventCreate();
    ASSERT_NE(ev, nullptr);
    KestEventSet(ev);
    KestEventWait(ev); // consumes the signal
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        KestEventWait(ev);
        woke = true;
    });
    // This may run before the waiter reaches its wait; the signal then stays set until that wait
    // takes it.
    KestEventSet(ev);
    waiter.join();
    EXPECT_TRUE(woke);
    KestEventClose(ev);
}

uint32_t StoreArgument(void* arg)
{
    static_cast<std::atomic<int>*>(arg)->store(42);
    return 1;
}

TEST(Platform, ThreadRunsWithItsArgumentAndJoins)
{
    std::atomic<int> seen{0};
    KestThreadHandle th = KestThreadStart(StoreArgument, &seen);
    ASSERT_NE(th, nullptr);
    KestThreadJoinAndClose(th);
    EXPECT_EQ(seen.load(), 42);
}

TEST(Platform, CreationFailuresCanBeInjected)
{
    KestFaultInjectEvents(1);
    EXPECT_EQ(KestEventCreate(), nullptr);
    // A count of 1 fails just the next creation, so this one succeeds without disarming.
    KestEventHandle ev = KestEventCreate();
    EXPECT_NE(ev, nullptr);
    KestEventClose(ev);
    KestFaultInjectThreads(1);
    std::atomic<int> seen{0};
    EXPECT_EQ(KestThreadStart(StoreArgument, &seen), nullptr);
    EXPECT_EQ(seen.load(), 0);
}

} // namespace

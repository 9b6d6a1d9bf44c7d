// The pool of threads, case by case, on the platform layer alone and in its
// dialect (no runtime), so that one text runs under GoogleTest on Linux and
// in the Windows test harness under Wine. The includer defines KEST_CHECK
// and KEST_CHECK_EQ. Every wait is bounded and fails the case.
#ifndef KEST_TESTS_POOL_CASES_H
#define KEST_TESTS_POOL_CASES_H

#include <stdint.h>

#include "kest_memory.h"
#include "kest_platform.h"
#include "kest_thread_pool.h"

namespace pool_cases {

static const uint64_t kPatienceMs = 10000;

// A count that threads raise and others wait for.
struct Latch {
    KestCriticalSection lock;
    KestCondition raised;
    int32_t count;
};

inline void LatchInit(Latch* l)
{
    KEST_CHECK(KestLockInit(&l->lock));
    KEST_CHECK(KestConditionInit(&l->raised));
    l->count = 0;
}

inline void LatchDelete(Latch* l)
{
    KestConditionDelete(&l->raised);
    KestLockDelete(&l->lock);
}

inline void LatchRaise(Latch* l)
{
    KestLockEnter(&l->lock);
    ++l->count;
    KestConditionWakeAll(&l->raised);
    KestLockLeave(&l->lock);
}

inline int32_t LatchCount(Latch* l)
{
    KestLockEnter(&l->lock);
    const int32_t n = l->count;
    KestLockLeave(&l->lock);
    return n;
}

// True once the count reaches n; false, failing the case, after the patience.
inline bool LatchAwait(Latch* l, int32_t n)
{
    const uint64_t deadline = KestMonotonicMs() + kPatienceMs;
    KestLockEnter(&l->lock);
    while (l->count < n && KestMonotonicMs() < deadline)
        KestConditionWaitFor(&l->raised, &l->lock, 10);
    const bool reached = l->count >= n;
    KestLockLeave(&l->lock);
    KEST_CHECK(reached);
    return reached;
}

// Polls a pool's state that nothing signals; false after the patience.
inline bool AwaitIdleThreads(KestThreadPool* pool, uint32_t n)
{
    const uint64_t deadline = KestMonotonicMs() + kPatienceMs;
    while (KestPoolIdleThreadsForTest(pool) != n && KestMonotonicMs() < deadline)
        KestThreadYield();
    const bool reached = KestPoolIdleThreadsForTest(pool) == n;
    KEST_CHECK(reached);
    return reached;
}

inline bool AwaitNoPool()
{
    const uint64_t deadline = KestMonotonicMs() + kPatienceMs;
    while (KestPoolsAliveForTest() != 0 && KestMonotonicMs() < deadline)
        KestThreadYield();
    const bool gone = KestPoolsAliveForTest() == 0;
    KEST_CHECK(gone);
    return gone;
}

// A task that counts its runs and the threads it ran on.
struct Probe {
    KestPoolTask task;
    Latch runs;            // raised as each run begins
    Latch open;            // the first run waits for it when it holds
    bool holdFirst;        // the first run waits for `open`
    bool handOffFirst;     // the first run hands off before it waits
    bool releasesPoolOnce; // the first run lets the pool go (after its hand-off)
    int32_t inside;        // atomic: runs under way
    int32_t overlaps;      // atomic: runs that found another under way
    int32_t againLeft;     // runs that ask for one more
    KestThreadId threads[64];
};

inline void ProbeInit(Probe* p, KestThreadPool* pool, KestPoolTaskProc proc)
{
    LatchInit(&p->runs);
    LatchInit(&p->open);
    p->holdFirst = p->handOffFirst = p->releasesPoolOnce = false;
    p->inside = p->overlaps = p->againLeft = 0;
    for (int i = 0; i < 64; ++i)
        p->threads[i] = 0;
    KestPoolTaskInit(&p->task, pool, proc, p);
}

inline void ProbeDelete(Probe* p)
{
    LatchDelete(&p->runs);
    LatchDelete(&p->open);
}

// The run's number from 0, its thread recorded under the latch's lock.
inline int32_t RecordRun(Probe* p)
{
    KestLockEnter(&p->runs.lock);
    const int32_t run = p->runs.count++;
    if (run < 64)
        p->threads[run] = KestCurrentThreadId();
    KestConditionWakeAll(&p->runs.raised);
    KestLockLeave(&p->runs.lock);
    return run;
}

inline void ProbeRun(KestPoolTask* task, KestPoolWorker* worker)
{
    Probe* p = (Probe*)task->owner;
    if (__atomic_add_fetch(&p->inside, 1, __ATOMIC_SEQ_CST) != 1)
        __atomic_add_fetch(&p->overlaps, 1, __ATOMIC_SEQ_CST);
    const bool first = RecordRun(p) == 0;
    KestPoolTask* held = nullptr;
    if (first && p->handOffFirst) {
        // Another run may begin once the task is handed off.
        __atomic_sub_fetch(&p->inside, 1, __ATOMIC_SEQ_CST);
        held = KestPoolHandOff(worker);
    }
    if (first && p->holdFirst)
        LatchAwait(&p->open, 1);
    if (first && p->releasesPoolOnce) {
        KestPoolRelease(task->pool); // the last: the pool ends from here
        return;
    }
    if (p->againLeft > 0) {
        --p->againLeft;
        KestPoolSchedule(task);
    }
    if (held)
        KestPoolReleaseHold(held, false);
    else
        __atomic_sub_fetch(&p->inside, 1, __ATOMIC_SEQ_CST);
}

// Every acquire while a pool lives gets it, at the size of the first; once
// the last lets it go its threads end, and the next acquire makes another.
inline void SharedAndSizedByTheFirst()
{
    KestThreadPool* a = KestPoolAcquire(3);
    KestThreadPool* b = KestPoolAcquire(5);
    KEST_CHECK(a != nullptr);
    KEST_CHECK(a == b);
    KEST_CHECK_EQ(KestPoolThreadCount(a), 3);
    KEST_CHECK_EQ(KestPoolsAliveForTest(), 1);
    KestPoolRelease(b);
    KEST_CHECK_EQ(KestPoolsAliveForTest(), 1);
    KestPoolRelease(a);
    KEST_CHECK_EQ(KestPoolsAliveForTest(), 0);
    KestThreadPool* c = KestPoolAcquire(4);
    KEST_CHECK_EQ(KestPoolThreadCount(c), 4);
    KestPoolRelease(c);
    KEST_CHECK_EQ(KestPoolsAliveForTest(), 0);
}

// Asked for while it runs, a task runs once more, however often it was asked.
inline void AskedForWhileRunningRunsOnceMore()
{
    KestThreadPool* pool = KestPoolAcquire(2);
    Probe p;
    ProbeInit(&p, pool, ProbeRun);
    p.holdFirst = true;
    KestPoolSchedule(&p.task);
    if (LatchAwait(&p.runs, 1)) {
        for (int i = 0; i < 3; ++i)
            KestPoolSchedule(&p.task);
    }
    LatchRaise(&p.open);
    KestPoolWaitIdle(&p.task);
    KEST_CHECK_EQ(LatchCount(&p.runs), 2);
    ProbeDelete(&p);
    KestPoolRelease(pool);
}

// Asked for while it waits in the queue (both threads are busy), a task
// still runs once.
inline void AskedForWhileQueuedRunsOnce()
{
    KestThreadPool* pool = KestPoolAcquire(2);
    Probe busy[2];
    for (Probe& b : busy) {
        ProbeInit(&b, pool, ProbeRun);
        b.holdFirst = true;
        KestPoolSchedule(&b.task);
    }
    Probe p;
    ProbeInit(&p, pool, ProbeRun);
    if (LatchAwait(&busy[0].runs, 1) && LatchAwait(&busy[1].runs, 1)) {
        for (int i = 0; i < 3; ++i)
            KestPoolSchedule(&p.task);
        KEST_CHECK_EQ(LatchCount(&p.runs), 0);
    }
    for (Probe& b : busy)
        LatchRaise(&b.open);
    KestPoolWaitIdle(&p.task);
    for (Probe& b : busy) {
        KestPoolWaitIdle(&b.task);
        ProbeDelete(&b);
    }
    KEST_CHECK_EQ(LatchCount(&p.runs), 1);
    ProbeDelete(&p);
    KestPoolRelease(pool);
}

struct Asker {
    Probe* probe;
    int32_t times;
};

inline uint32_t AskRepeatedly(void* arg)
{
    Asker* a = (Asker*)arg;
    for (int32_t i = 0; i < a->times; ++i)
        KestPoolSchedule(&a->probe->task);
    return 0;
}

// Asked for from several threads at once and by its own runs, a task never
// runs on two threads at a time.
inline void RunsOnOneThreadAtATime()
{
    KestThreadPool* pool = KestPoolAcquire(4);
    Probe p;
    ProbeInit(&p, pool, ProbeRun);
    p.againLeft = 20;
    Asker asker = {&p, 500};
    KestThreadHandle threads[3];
    for (KestThreadHandle& t : threads)
        t = KestThreadStart(AskRepeatedly, &asker);
    for (KestThreadHandle& t : threads)
        KestThreadJoinAndClose(t);
    KestPoolWaitIdle(&p.task);
    KEST_CHECK_EQ(__atomic_load_n(&p.overlaps, __ATOMIC_SEQ_CST), 0);
    KEST_CHECK(LatchCount(&p.runs) >= 21);
    ProbeDelete(&p);
    KestPoolRelease(pool);
}

// A run that hands its task off and blocks: another thread runs the task
// meanwhile, and the task rests only once the hold is given back.
inline void HandedOffRunsElsewhereWhileTheFirstBlocks()
{
    KestThreadPool* pool = KestPoolAcquire(2);
    Probe p;
    ProbeInit(&p, pool, ProbeRun);
    p.handOffFirst = true;
    p.holdFirst = true;
    KestPoolSchedule(&p.task);
    if (LatchAwait(&p.runs, 2)) { // the second run, while the first still blocks
        KEST_CHECK(p.threads[0] != p.threads[1]);
    }
    LatchRaise(&p.open);
    KestPoolWaitIdle(&p.task);
    KEST_CHECK_EQ(LatchCount(&p.runs), 2);
    KEST_CHECK_EQ(__atomic_load_n(&p.overlaps, __ATOMIC_SEQ_CST), 0);
    ProbeDelete(&p);
    KestPoolRelease(pool);
}

// The last release made on one of the pool's own threads ends the pool:
// the others are joined there, and that one frees it once its run returns.
inline void EndedFromOneOfItsThreads()
{
    KestThreadPool* pool = KestPoolAcquire(3);
    Probe p;
    ProbeInit(&p, pool, ProbeRun);
    p.handOffFirst = true;
    p.releasesPoolOnce = true;
    KestPoolSchedule(&p.task);
    AwaitNoPool();
    KEST_CHECK(LatchCount(&p.runs) >= 1);
    ProbeDelete(&p);
}

// A pool lightly used keeps one thread busy: the first of the sleeping ones
// is woken.
inline void LightUseKeepsToOneThread()
{
    KestThreadPool* pool = KestPoolAcquire(4);
    Probe p;
    ProbeInit(&p, pool, ProbeRun);
    for (int i = 0; i < 20; ++i) {
        if (!AwaitIdleThreads(pool, 4))
            break;
        KestPoolSchedule(&p.task);
        KestPoolWaitIdle(&p.task);
    }
    for (int i = 1; i < 20; ++i)
        KEST_CHECK(p.threads[i] == p.threads[0]);
    ProbeDelete(&p);
    KestPoolRelease(pool);
}

// No pool, and nothing left behind, when any of its allocations, events or
// threads cannot be had; the pool after them works.
inline void MakingFailsWithoutLeftovers()
{
    KestFaultInjectThreads(1);
    KEST_CHECK(KestPoolAcquire(2) == nullptr);
    KestFaultInjectThreads(0);
    KestFaultInjectEvents(1);
    KEST_CHECK(KestPoolAcquire(2) == nullptr);
    KestFaultInjectEvents(0);
    KEST_CHECK_EQ(KestPoolsAliveForTest(), 0);
    KestThreadPool* pool = nullptr;
    for (uint64_t n = 1; n < 64 && !pool; ++n) {
        KestFaultInjectAlloc(n);
        pool = KestPoolAcquire(2);
        KestFaultInjectAlloc(0);
        KEST_CHECK(pool || KestPoolsAliveForTest() == 0);
    }
    KEST_CHECK(pool != nullptr);
    Probe p;
    ProbeInit(&p, pool, ProbeRun);
    KestPoolSchedule(&p.task);
    KestPoolWaitIdle(&p.task);
    KEST_CHECK_EQ(LatchCount(&p.runs), 1);
    ProbeDelete(&p);
    KestPoolRelease(pool);
}

} // namespace pool_cases

#endif

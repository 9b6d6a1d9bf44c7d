// The Win32 platform layer on its own: recursive critical sections, the
// condition bound to them, auto-reset events, threads, the failure hooks and
// the pool of threads (the cases Linux runs too).
#include "kest_platform.h"
#include "test_support.h"
// After test_support.h, whose checks the shared cases use.
#include "pool_cases.h"

static const uint32_t kWaitTimeout = 0x102;

static int32_t Load(const int32_t* p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
static void Store(int32_t* p, int32_t v)
{
    __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}

struct LockProbe {
    KestCriticalSection lock;
    int32_t released;
    int32_t seenReleased;
    void* entered;
};

static uint32_t EnterAndRecord(void* arg)
{
    LockProbe* probe = (LockProbe*)arg;
    KestLockEnter(&probe->lock);
    probe->seenReleased = Load(&probe->released);
    KestLockLeave(&probe->lock);
    SetEvent(probe->entered);
    return 0;
}

// Held twice, the lock stays held until the second leave: another thread
// gets in only after the flag set before that leave.
static void TestLockIsRecursive()
{
    LockProbe probe = {};
    probe.entered = CreateEventW(nullptr, 1, 0, nullptr);
    KEST_CHECK(KestLockInit(&probe.lock));
    KestLockEnter(&probe.lock);
    KestLockEnter(&probe.lock);
    KestThreadHandle th = KestThreadStart(EnterAndRecord, &probe);
    KEST_CHECK(th != nullptr);
    KestLockLeave(&probe.lock);
    KEST_CHECK_EQ(WaitForSingleObject(probe.entered, 50), kWaitTimeout);
    Store(&probe.released, 1);
    KestLockLeave(&probe.lock);
    KEST_CHECK_EQ(WaitForSingleObject(probe.entered, kTestWaitMs), kWaitObject0);
    KestThreadJoinAndClose(th);
    KEST_CHECK_EQ(probe.seenReleased, 1);
    KestLockDelete(&probe.lock);
    CloseHandle(probe.entered);
}

static void TestEventIsAutoReset()
{
    KestEventHandle ev = KestEventCreate();
    KEST_CHECK(ev != nullptr);
    KEST_CHECK_EQ(WaitForSingleObject(ev, 0), kWaitTimeout); // created unsignalled
    KestEventSet(ev);
    KestEventWait(ev);
    KEST_CHECK_EQ(WaitForSingleObject(ev, 0), kWaitTimeout); // the wait consumed it
    KestEventSet(ev);
    KestEventReset(ev);
    KEST_CHECK_EQ(WaitForSingleObject(ev, 0), kWaitTimeout);
    KestEventSet(ev);
    KestEventSet(ev);
    KestEventWait(ev);
    KEST_CHECK_EQ(WaitForSingleObject(ev, 0), kWaitTimeout); // two sets, one signal
    KestEventClose(ev);
    KestEventClose(nullptr);
}

struct ThreadProbe {
    void* self;
    uint32_t threadId;
    KestEventHandle started;
    KestEventHandle proceed;
    int32_t finished;
};

static uint32_t RecordThread(void* arg)
{
    ThreadProbe* probe = (ThreadProbe*)arg;
    probe->self = arg;
    probe->threadId = GetCurrentThreadId();
    KestEventSet(probe->started);
    KestEventWait(probe->proceed);
    Store(&probe->finished, 1);
    return 0;
}

// The thread runs at once with its argument, on a thread of its own, and the
// join returns only once it has ended.
static void TestThreadRunsWithArgument()
{
    ThreadProbe probe = {};
    probe.started = KestEventCreate();
    probe.proceed = KestEventCreate();
    KestThreadHandle th = KestThreadStart(RecordThread, &probe);
    KEST_CHECK(th != nullptr);
    KEST_CHECK_EQ(WaitForSingleObject(probe.started, kTestWaitMs), kWaitObject0);
    KEST_CHECK(probe.self == &probe);
    KEST_CHECK(probe.threadId != GetCurrentThreadId());
    KEST_CHECK_EQ(Load(&probe.finished), 0);
    KestEventSet(probe.proceed);
    KestThreadJoinAndClose(th);
    KEST_CHECK_EQ(Load(&probe.finished), 1);
    KestThreadJoinAndClose(nullptr);
    KestEventClose(probe.started);
    KestEventClose(probe.proceed);
}

static const int kWaiters = 4;

struct Gate {
    KestCriticalSection lock;
    KestCondition opened;
    int32_t open;
    int32_t waiting;
    KestEventHandle allWaiting;
    int32_t through;
};

static uint32_t WaitAtGate(void* arg)
{
    Gate* gate = (Gate*)arg;
    KestLockEnter(&gate->lock);
    if (++gate->waiting == kWaiters)
        KestEventSet(gate->allWaiting);
    while (!gate->open)
        KestConditionWait(&gate->opened, &gate->lock);
    ++gate->through;
    KestLockLeave(&gate->lock);
    return 0;
}

// Every waiter gives the lock up while it sleeps (or the others could not
// reach the gate), and one wake-all lets all of them through.
static void TestConditionWakesAllWaiters()
{
    Gate gate = {};
    KEST_CHECK(KestLockInit(&gate.lock));
    KEST_CHECK(KestConditionInit(&gate.opened));
    gate.allWaiting = KestEventCreate();
    KestThreadHandle threads[kWaiters];
    for (int i = 0; i < kWaiters; ++i)
        threads[i] = KestThreadStart(WaitAtGate, &gate);
    KEST_CHECK_EQ(WaitForSingleObject(gate.allWaiting, kTestWaitMs), kWaitObject0);
    KestLockEnter(&gate.lock);
    KEST_CHECK_EQ(gate.through, 0);
    gate.open = 1;
    KestConditionWakeAll(&gate.opened);
    KestLockLeave(&gate.lock);
    for (int i = 0; i < kWaiters; ++i)
        KestThreadJoinAndClose(threads[i]);
    KEST_CHECK_EQ(gate.through, kWaiters);
    KestEventClose(gate.allWaiting);
    KestConditionDelete(&gate.opened);
    KestLockDelete(&gate.lock);
}

static uint32_t DoNothing(void*)
{
    return 0;
}

static void TestInjectedFailures()
{
    KestFaultInjectEvents(2);
    KEST_CHECK(KestEventCreate() == nullptr);
    KEST_CHECK(KestEventCreate() == nullptr);
    KestEventHandle ev = KestEventCreate();
    KEST_CHECK(ev != nullptr);
    KestEventClose(ev);

    KestFaultInjectThreads(1);
    KEST_CHECK(KestThreadStart(DoNothing, nullptr) == nullptr);
    KestThreadHandle th = KestThreadStart(DoNothing, nullptr);
    KEST_CHECK(th != nullptr);
    KestThreadJoinAndClose(th);
}

void RunTests()
{
    TestLockIsRecursive();
    TestEventIsAutoReset();
    TestThreadRunsWithArgument();
    TestConditionWakesAllWaiters();
    TestInjectedFailures();
    pool_cases::SharedAndSizedByTheFirst();
    pool_cases::AskedForWhileRunningRunsOnceMore();
    pool_cases::AskedForWhileQueuedRunsOnce();
    pool_cases::RunsOnOneThreadAtATime();
    pool_cases::HandedOffRunsElsewhereWhileTheFirstBlocks();
    pool_cases::EndedFromOneOfItsThreads();
    pool_cases::LightUseKeepsToOneThread();
    pool_cases::MakingFailsWithoutLeftovers();
}

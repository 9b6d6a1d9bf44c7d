// The pool of threads: its queue of tasks, its idle threads, and the
// process's one pool behind a lock that needs no initialisation.
#include "kest_thread_pool.h"

#include "auto_lock.h"
#include "kest_atomic.h"
#include "kest_debug.h"
#include "kest_memory.h"

enum PoolTaskState { kTaskIdle = 0, kTaskQueued, kTaskRunning, kTaskRunningAgain };

// The most threads a pool has: one bit each in the mask of sleepers.
static const uint32_t kPoolMaxThreads = 256;
static const uint32_t kIdleWords = kPoolMaxThreads / 64;

struct KestPoolWorker {
    KestThreadPool* pool;
    uint32_t index; // its bit in the mask of sleepers
    KestThreadHandle thread;
    KestEventHandle wake;
    KestThreadId threadId; // atomic: set by the thread itself as it starts
    KestPoolTask* current; // the worker's own: the task it runs, until handed off
};

// Tasks are asked for without the lock: a task goes to the inbox, and a
// sleeping thread is claimed from the mask, both with atomic operations, so
// that a thread that hands frames over never waits for a pool thread that
// the system put aside while it held the lock (they run below normal
// priority). The pool threads move the inbox to the queue under the lock.
struct KestThreadPool {
    KestCriticalSection lock;
    KestCondition taskIdle; // bound to lock: a waited-for task came to rest
    KestPoolTask* inbox;    // atomic: tasks asked for, the latest first
    KestPoolTask* head;     // the queue, under lock
    KestPoolTask* tail;
    // Atomic: bit i, thread i sleeps on its event, or is about to. Whoever
    // clears a bit sets that thread's event.
    uint64_t sleepers[kIdleWords];
    bool stopping; // under lock
    // Under lock: the pool thread that let the pool go, which frees it once
    // its loop ends.
    KestPoolWorker* endsItself;
    KestPoolWorker* workers;
    uint32_t threadCount;
    int32_t references; // under the process's lock
};

// The process's pool and the lock that guards it and its count of
// references: zero-filled storage, so nothing needs to run before the
// first acquire. Held only to look, to count, and to make a pool.
static KestThreadPool* gPool;
static int32_t gPoolLock;
#if KEST_TEST_HOOKS
static int32_t gPoolsAlive;
#endif

static void EnterPoolLock()
{
    while (!KestAtomicCompareExchange32(&gPoolLock, 0, 1))
        KestThreadYield();
}

static void LeavePoolLock()
{
    KestAtomicStore32(&gPoolLock, 0);
}

// ---- the queue, under the pool's lock, and the inbox -------------------------

static void PushTask(KestThreadPool* pool, KestPoolTask* task)
{
    task->next = nullptr;
    if (pool->tail)
        pool->tail->next = task;
    else
        pool->head = task;
    pool->tail = task;
}

static KestPoolTask* PopTask(KestThreadPool* pool)
{
    KestPoolTask* task = pool->head;
    pool->head = task->next;
    if (!pool->head)
        pool->tail = nullptr;
    task->next = nullptr;
    return task;
}

// Tasks are only ever added one by one and taken all together, so a task's
// link is never read by a pusher that has lost it.
static void PushInbox(KestThreadPool* pool, KestPoolTask* task)
{
    KestPoolTask* first = KestAtomicLoadPointer(&pool->inbox);
    do
        task->next = first;
    while (!KestAtomicCompareExchangePointer(&pool->inbox, &first, task));
}

// Moves the inbox to the queue's back, in the order the tasks were asked for.
static void TakeInbox(KestThreadPool* pool)
{
    KestPoolTask* latest = KestAtomicExchangePointer(&pool->inbox, (KestPoolTask*)nullptr);
    KestPoolTask* oldest = nullptr;
    while (latest) {
        KestPoolTask* next = latest->next;
        latest->next = oldest;
        oldest = latest;
        latest = next;
    }
    while (oldest) {
        KestPoolTask* next = oldest->next;
        PushTask(pool, oldest);
        oldest = next;
    }
}

// ---- sleeping threads ----------------------------------------------------------

// Wakes the sleeping thread of the lowest index, if any: a lightly loaded
// pool keeps its first few threads (and cores) busy rather than many a
// little.
static void WakeOneSleeper(KestThreadPool* pool)
{
    for (uint32_t w = 0; w < kIdleWords; ++w) {
        uint64_t bits = KestAtomicLoad64(&pool->sleepers[w]);
        while (bits) {
            const uint64_t bit = bits & (~bits + 1);
            if (KestAtomicCompareExchange64(&pool->sleepers[w], &bits, bits & ~bit)) {
                KestEventSet(pool->workers[w * 64 + (uint32_t)__builtin_ctzll(bit)].wake);
                return;
            }
        }
    }
}

static void WakeEverySleeper(KestThreadPool* pool)
{
    for (uint32_t w = 0; w < kIdleWords; ++w) {
        uint64_t bits = KestAtomicExchange64(&pool->sleepers[w], 0);
        for (; bits; bits &= bits - 1)
            KestEventSet(pool->workers[w * 64 + (uint32_t)__builtin_ctzll(bits)].wake);
    }
}

// ---- task states -----------------------------------------------------------

static void WakeIdleWaiters(KestPoolTask* task)
{
    if (KestAtomicLoad32(&task->state) == kTaskIdle && task->holds == 0 && task->idleWaiters > 0)
        KestConditionWakeAll(&task->pool->taskIdle);
}

// After a run that kept the task, under the lock: asked for meanwhile, it
// goes to the back of the queue, so that the tasks waiting there come first.
// This thread takes the queue's front next; true when a sleeping thread
// should be woken for the task, others being ahead of it.
static bool FinishRun(KestPoolTask* task)
{
    if (KestAtomicCompareExchange32(&task->state, kTaskRunning, kTaskIdle)) {
        WakeIdleWaiters(task);
        return false;
    }
    KestAtomicStore32(&task->state, kTaskQueued);
    PushTask(task->pool, task);
    return task->pool->head != task;
}

// ---- the threads -------------------------------------------------------------

// The next task, or null once the pool stops with nothing queued. Entered
// and left with the pool's lock held. A thread marks itself asleep before it
// looks at the inbox a last time, and whoever asks for a task puts it in the
// inbox before it looks for a sleeper: one of the two sees the other. A
// thread that finds its mark cleared by a waker meanwhile has its event set
// for nothing, which makes its next wait return at once.
static KestPoolTask* NextTask(KestPoolWorker* self)
{
    KestThreadPool* pool = self->pool;
    uint64_t* word = &pool->sleepers[self->index / 64];
    const uint64_t bit = 1ull << (self->index % 64);
    for (;;) {
        if (!pool->head)
            TakeInbox(pool);
        if (pool->head)
            return PopTask(pool);
        if (pool->stopping)
            return nullptr;
        KestAtomicFetchOr64(word, bit);
        if (KestAtomicLoadPointer(&pool->inbox)) {
            KestAtomicFetchAnd64(word, ~bit);
            continue;
        }
        KestLockLeave(&pool->lock);
        KestEventWait(self->wake);
        KestLockEnter(&pool->lock);
    }
}

static void FreePool(KestThreadPool* pool);

// Below the host's threads: a host that hands frames over in real time gets
// the CPU first when it is short, and the queues absorb the evaluations'
// delay.
static uint32_t WorkerMain(void* arg)
{
    KestPoolWorker* self = (KestPoolWorker*)arg;
    KestThreadPool* pool = self->pool;
    KestThreadLowerPriority();
    KestAtomicStore64(&self->threadId, KestCurrentThreadId());
    KestLockEnter(&pool->lock);
    for (KestPoolTask* task = NextTask(self); task; task = NextTask(self)) {
        KestAtomicStore32(&task->state, kTaskRunning);
        self->current = task;
        KestLockLeave(&pool->lock);
        task->proc(task, self);
        KestLockEnter(&pool->lock);
        const bool wake = self->current && FinishRun(task);
        self->current = nullptr;
        if (wake) {
            KestLockLeave(&pool->lock);
            WakeOneSleeper(pool);
            KestLockEnter(&pool->lock);
        }
    }
    const bool freesPool = pool->endsItself == self;
    KestLockLeave(&pool->lock);
    if (freesPool)
        FreePool(pool);
    return 0;
}

// ---- tasks -------------------------------------------------------------------

void KestPoolTaskInit(KestPoolTask* task, KestThreadPool* pool, KestPoolTaskProc proc, void* owner)
{
    task->proc = proc;
    task->owner = owner;
    task->pool = pool;
    task->next = nullptr;
    task->state = kTaskIdle;
    task->holds = 0;
    task->idleWaiters = 0;
}

// Takes no lock: an idle task goes to the inbox (queued, it is not yet in
// any queue for a moment, which nothing needs), a running one is marked to
// run again.
void KestPoolSchedule(KestPoolTask* task)
{
    for (;;) {
        const int32_t state = KestAtomicLoad32(&task->state);
        if (state == kTaskIdle) {
            if (!KestAtomicCompareExchange32(&task->state, kTaskIdle, kTaskQueued))
                continue;
            PushInbox(task->pool, task);
            WakeOneSleeper(task->pool);
            return;
        }
        if (state != kTaskRunning ||
            KestAtomicCompareExchange32(&task->state, kTaskRunning, kTaskRunningAgain))
            return; // queued, or to run again: once is enough
    }
}

// A request to run again that comes meanwhile is met by the run to come.
KestPoolTask* KestPoolHandOff(KestPoolWorker* worker)
{
    KestPoolTask* task = worker->current;
    if (!task)
        return nullptr;
    KestThreadPool* pool = worker->pool;
    {
        CAutoLock lock(&pool->lock);
        worker->current = nullptr;
        ++task->holds;
        KestAtomicStore32(&task->state, kTaskQueued);
        PushTask(pool, task);
    }
    WakeOneSleeper(pool);
    return task;
}

// The pool outlives the hold: its owner waits for the task to rest before it
// lets the pool go, and the pool's end waits for its threads.
void KestPoolReleaseHold(KestPoolTask* task, bool runAgain)
{
    if (runAgain)
        KestPoolSchedule(task);
    KestThreadPool* pool = task->pool;
    CAutoLock lock(&pool->lock);
    KEST_ASSERT(task->holds > 0);
    --task->holds;
    WakeIdleWaiters(task);
}

void KestPoolWaitIdle(KestPoolTask* task)
{
    KestThreadPool* pool = task->pool;
    CAutoLock lock(&pool->lock);
    ++task->idleWaiters;
    while (KestAtomicLoad32(&task->state) != kTaskIdle || task->holds > 0)
        KestConditionWait(&pool->taskIdle, &pool->lock);
    --task->idleWaiters;
}

// ---- making and ending a pool -------------------------------------------------

static void FreePool(KestThreadPool* pool)
{
    for (uint32_t i = 0; i < pool->threadCount; ++i)
        KestEventClose(pool->workers[i].wake);
    KestFree(pool->workers);
    KestConditionDelete(&pool->taskIdle);
    KestLockDelete(&pool->lock);
    KestFree(pool);
#if KEST_TEST_HOOKS
    __atomic_sub_fetch(&gPoolsAlive, 1, __ATOMIC_SEQ_CST);
#endif
}

static KestPoolWorker* CallingWorker(KestThreadPool* pool)
{
    const KestThreadId self = KestCurrentThreadId();
    for (uint32_t i = 0; i < pool->threadCount; ++i) {
        if (pool->workers[i].thread && KestAtomicLoad64(&pool->workers[i].threadId) == self)
            return &pool->workers[i];
    }
    return nullptr;
}

// Every thread is woken to find the pool stopping and joined, but the
// calling one, when it is one of the pool's: it is let go instead, and frees
// the pool when its loop ends.
static void EndPool(KestThreadPool* pool)
{
    KestPoolWorker* self = CallingWorker(pool);
    {
        CAutoLock lock(&pool->lock);
        pool->stopping = true;
        pool->endsItself = self;
    }
    WakeEverySleeper(pool);
    for (uint32_t i = 0; i < pool->threadCount; ++i) {
        KestPoolWorker* w = &pool->workers[i];
        if (w == self)
            KestThreadDetach(w->thread);
        else
            KestThreadJoinAndClose(w->thread);
    }
    if (!self)
        FreePool(pool);
}

static KestThreadPool* NewPool(uint32_t threads)
{
    uint64_t workerBytes;
    if (threads == 0 || threads > kPoolMaxThreads ||
        !KestSizeMul(threads, sizeof(KestPoolWorker), &workerBytes))
        return nullptr;
    KestThreadPool* pool = (KestThreadPool*)KestAllocZeroed(sizeof(KestThreadPool));
    if (!pool)
        return nullptr;
    pool->workers = (KestPoolWorker*)KestAllocZeroed(workerBytes);
    bool ready = pool->workers && KestLockInit(&pool->lock);
    if (ready && !KestConditionInit(&pool->taskIdle)) {
        KestLockDelete(&pool->lock);
        ready = false;
    }
    if (!ready) {
        KestFree(pool->workers);
        KestFree(pool);
        return nullptr;
    }
#if KEST_TEST_HOOKS
    __atomic_add_fetch(&gPoolsAlive, 1, __ATOMIC_SEQ_CST);
#endif
    pool->threadCount = threads;
    for (uint32_t i = 0; i < threads; ++i) {
        pool->workers[i].pool = pool;
        pool->workers[i].index = i;
        pool->workers[i].wake = KestEventCreate();
        ready = ready && pool->workers[i].wake;
    }
    for (uint32_t i = 0; i < threads && ready; ++i) {
        pool->workers[i].thread = KestThreadStart(WorkerMain, &pool->workers[i]);
        ready = pool->workers[i].thread != nullptr;
    }
    if (!ready) {
        EndPool(pool); // joins the threads that started
        return nullptr;
    }
    return pool;
}

KestThreadPool* KestPoolAcquire(uint32_t threads)
{
    EnterPoolLock();
    if (!gPool) {
        gPool = NewPool(threads);
        if (gPool)
            gPool->references = 0;
    }
    KestThreadPool* pool = gPool;
    if (pool)
        ++pool->references;
    LeavePoolLock();
    return pool;
}

// The pool leaves the process's hands under the lock and ends outside it, so
// that an acquire meanwhile makes a pool of its own instead of waiting.
void KestPoolRelease(KestThreadPool* pool)
{
    if (!pool)
        return;
    EnterPoolLock();
    const bool last = --pool->references == 0;
    if (last && gPool == pool)
        gPool = nullptr;
    LeavePoolLock();
    if (last)
        EndPool(pool);
}

uint32_t KestPoolThreadCount(const KestThreadPool* pool)
{
    return pool ? pool->threadCount : 0;
}

#if KEST_TEST_HOOKS
int32_t KestPoolsAliveForTest()
{
    return __atomic_load_n(&gPoolsAlive, __ATOMIC_SEQ_CST);
}

uint32_t KestPoolIdleThreadsForTest(KestThreadPool* pool)
{
    uint32_t n = 0;
    for (uint32_t w = 0; w < kIdleWords; ++w)
        n += (uint32_t)__builtin_popcountll(KestAtomicLoad64(&pool->sleepers[w]));
    return n;
}
#endif

// The pool of threads: its queue of tasks, its idle threads, and the
// process's one pool behind a lock that needs no initialisation.
#include "kest_thread_pool.h"

#include "auto_lock.h"
#include "kest_atomic.h"
#include "kest_debug.h"
#include "kest_memory.h"

enum PoolTaskState { kTaskIdle = 0, kTaskQueued, kTaskRunning, kTaskRunningAgain };

struct KestPoolWorker {
    KestThreadPool* pool;
    KestThreadHandle thread;
    KestEventHandle wake;
    KestThreadId threadId;    // atomic: set by the thread itself as it starts
    KestPoolWorker* nextIdle; // under the pool's lock
    KestPoolTask* current;    // the worker's own: the task it runs, until handed off
};

struct KestThreadPool {
    KestCriticalSection lock;
    KestCondition taskIdle; // bound to lock: a waited-for task came to rest
    KestPoolTask* head;     // the queue, under lock
    KestPoolTask* tail;
    KestPoolWorker* idle; // under lock: asleep, the most recent first
    uint32_t idleCount;   // under lock
    bool stopping;        // under lock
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

// ---- the queue and the idle threads, under the pool's lock -----------------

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

// The thread to wake for a task just queued, or null when none sleeps. The
// caller sets its event once the lock is left, so that the thread does not
// wake into a lock still held.
static KestPoolWorker* TakeIdle(KestThreadPool* pool)
{
    KestPoolWorker* w = pool->idle;
    if (w) {
        pool->idle = w->nextIdle;
        w->nextIdle = nullptr;
        --pool->idleCount;
    }
    return w;
}

static void Wake(KestPoolWorker* w)
{
    if (w)
        KestEventSet(w->wake);
}

static KestPoolWorker* ScheduleLocked(KestPoolTask* task)
{
    KestThreadPool* pool = task->pool;
    switch (task->state) {
    case kTaskIdle:
        task->state = kTaskQueued;
        PushTask(pool, task);
        return TakeIdle(pool);
    case kTaskRunning:
        task->state = kTaskRunningAgain;
        return nullptr;
    default:
        return nullptr; // queued, or to run again: once is enough
    }
}

static void WakeIdleWaiters(KestPoolTask* task)
{
    if (task->state == kTaskIdle && task->holds == 0 && task->idleWaiters > 0)
        KestConditionWakeAll(&task->pool->taskIdle);
}

// After a run that kept the task: asked for meanwhile, it goes to the back
// of the queue, so that the tasks waiting there come first. This thread
// takes the queue's front next; a sleeping one is woken for the task only
// when others are ahead of it.
static KestPoolWorker* FinishRun(KestPoolTask* task)
{
    if (task->state == kTaskRunningAgain) {
        task->state = kTaskQueued;
        PushTask(task->pool, task);
        return task->pool->head != task ? TakeIdle(task->pool) : nullptr;
    }
    task->state = kTaskIdle;
    WakeIdleWaiters(task);
    return nullptr;
}

// ---- the threads -------------------------------------------------------------

// The next task, or null once the pool stops with nothing queued. Entered
// and left with the pool's lock held.
static KestPoolTask* NextTask(KestPoolWorker* self)
{
    KestThreadPool* pool = self->pool;
    while (!pool->head && !pool->stopping) {
        self->nextIdle = pool->idle;
        pool->idle = self;
        ++pool->idleCount;
        KestLockLeave(&pool->lock);
        KestEventWait(self->wake); // whoever took it off the idle list set it
        KestLockEnter(&pool->lock);
    }
    return pool->head ? PopTask(pool) : nullptr;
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
        task->state = kTaskRunning;
        self->current = task;
        KestLockLeave(&pool->lock);
        task->proc(task, self);
        KestLockEnter(&pool->lock);
        KestPoolWorker* woken = self->current ? FinishRun(task) : nullptr;
        self->current = nullptr;
        if (woken) {
            KestLockLeave(&pool->lock);
            Wake(woken);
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

void KestPoolSchedule(KestPoolTask* task)
{
    KestPoolWorker* woken;
    {
        CAutoLock lock(&task->pool->lock);
        woken = ScheduleLocked(task);
    }
    Wake(woken);
}

KestPoolTask* KestPoolHandOff(KestPoolWorker* worker)
{
    KestPoolTask* task = worker->current;
    if (!task)
        return nullptr;
    KestThreadPool* pool = worker->pool;
    KestPoolWorker* woken;
    {
        CAutoLock lock(&pool->lock);
        worker->current = nullptr;
        ++task->holds;
        task->state = kTaskQueued;
        PushTask(pool, task);
        woken = TakeIdle(pool);
    }
    Wake(woken);
    return task;
}

// The pool outlives the hold: its owner waits for the task to rest before it
// lets the pool go, and the pool's end waits for its threads.
void KestPoolReleaseHold(KestPoolTask* task, bool runAgain)
{
    KestThreadPool* pool = task->pool;
    KestPoolWorker* woken = nullptr;
    {
        CAutoLock lock(&pool->lock);
        if (runAgain)
            woken = ScheduleLocked(task);
        KEST_ASSERT(task->holds > 0);
        --task->holds;
        WakeIdleWaiters(task);
    }
    Wake(woken);
}

void KestPoolWaitIdle(KestPoolTask* task)
{
    KestThreadPool* pool = task->pool;
    CAutoLock lock(&pool->lock);
    ++task->idleWaiters;
    while (task->state != kTaskIdle || task->holds > 0)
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
    KestPoolWorker* sleepers;
    {
        CAutoLock lock(&pool->lock);
        pool->stopping = true;
        pool->endsItself = self;
        sleepers = pool->idle;
        pool->idle = nullptr;
        pool->idleCount = 0;
    }
    while (sleepers) {
        KestPoolWorker* next = sleepers->nextIdle;
        sleepers->nextIdle = nullptr;
        KestEventSet(sleepers->wake);
        sleepers = next;
    }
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
    if (threads == 0 || !KestSizeMul(threads, sizeof(KestPoolWorker), &workerBytes))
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
    CAutoLock lock(&pool->lock);
    return pool->idleCount;
}
#endif

// A pool of threads that run tasks, and the process's one pool, shared by
// whoever acquires it and ended when the last of them lets it go. Built on
// the layer's locks, events and threads alone, so both backends have it.
//
// A task is its owner's record of work to do, asked for with
// KestPoolSchedule and run by one pool thread at a time: asked for while it
// waits in the pool's queue it is still run once, asked for while it runs it
// is run once more afterwards (at the queue's back, behind the tasks that
// waited meanwhile). A task's run that is about to block (on its owner's host
// code, say) hands the task off first (KestPoolHandOff): the task goes back
// to the queue for another thread, and the blocking thread keeps a hold on
// it, which it gives back with KestPoolReleaseHold. KestPoolWaitIdle waits
// until a task is neither queued nor running and nobody holds it: after that
// no pool thread touches it, and its owner may let it go.
//
// Asking for a task takes no lock, so that a host thread never waits for a
// pool thread. The pool's lock, which the pool's threads and the waits take,
// is the last lock: it is taken under any other, and nothing is taken under
// it. Idle threads sleep on an event each and are woken lowest first, so
// that a lightly loaded pool keeps a few threads (and cores) busy rather than
// many a little.
#ifndef KEST_PLATFORM_THREAD_POOL_H
#define KEST_PLATFORM_THREAD_POOL_H

#include <stdint.h>

#include "kest_platform.h"

struct KestThreadPool;
struct KestPoolWorker;
struct KestPoolTask;

typedef void (*KestPoolTaskProc)(KestPoolTask* task, KestPoolWorker* worker);

// The owner's; the pool keeps the fields below `owner`, under its lock.
struct KestPoolTask {
    KestPoolTaskProc proc;
    void* owner;
    KestThreadPool* pool;
    KestPoolTask* next;
    int32_t state;
    int32_t holds;
    int32_t idleWaiters;
};

// The process's pool: the one there is, or, when there is none, a new one of
// `threads` threads. Null when a new one cannot be had (memory, an event or
// a thread); a pool never runs with fewer threads than it was made with.
// Every acquire is matched by one release; the last ends the pool's threads,
// also when called from one of them, which then ends once its task returns.
KestThreadPool* KestPoolAcquire(uint32_t threads);
void KestPoolRelease(KestThreadPool* pool);
uint32_t KestPoolThreadCount(const KestThreadPool* pool);

void KestPoolTaskInit(KestPoolTask* task, KestThreadPool* pool, KestPoolTaskProc proc, void* owner);
// Runs the task on a pool thread soon, once more if it is running now.
void KestPoolSchedule(KestPoolTask* task);
// From within the task's run: the task goes back to the queue, so that
// another thread may run it while this one blocks; the caller holds it until
// KestPoolReleaseHold and touches it no more. Null when the worker runs no
// task (handed off already).
KestPoolTask* KestPoolHandOff(KestPoolWorker* worker);
// Gives a hold back, having asked for the task to be run once more when
// runAgain is true. The caller touches the task no more.
void KestPoolReleaseHold(KestPoolTask* task, bool runAgain);
// Until the task is idle and nobody holds it. Not from the task's own run.
void KestPoolWaitIdle(KestPoolTask* task);

#if KEST_TEST_HOOKS
// Test build only: pools alive in the process (0 or 1 but while one ends).
int32_t KestPoolsAliveForTest();
// Threads of the pool asleep for want of a task.
uint32_t KestPoolIdleThreadsForTest(KestThreadPool* pool);
#endif

#endif

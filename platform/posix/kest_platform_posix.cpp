// POSIX backend: pthread mutexes and conditions; the auto-reset event is a
// flag under its own mutex and condition.
#include "kest_platform.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "kest_debug.h"
#include "kest_memory.h"
#include "kest_platform_faults.h"
#include "lock_owner.h"

namespace {
struct PosixLock {
    pthread_mutex_t mutex;
    KestLockOwner owner;
};
} // namespace

static_assert(sizeof(PosixLock) <= sizeof(KestCriticalSection), "lock storage");
static_assert(alignof(PosixLock) <= alignof(KestCriticalSection), "lock alignment");
static_assert(sizeof(pthread_cond_t) <= sizeof(KestCondition), "condition storage");
static_assert(alignof(pthread_cond_t) <= alignof(KestCondition), "condition alignment");

static PosixLock* AsLock(KestCriticalSection* cs)
{
    return (PosixLock*)cs->storage;
}
static pthread_cond_t* AsCond(KestCondition* cv)
{
    return (pthread_cond_t*)cv->storage;
}

bool KestLockInit(KestCriticalSection* cs)
{
    PosixLock* lock = AsLock(cs);
    lock->owner.thread = 0;
    lock->owner.depth = 0;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(&lock->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

void KestLockEnter(KestCriticalSection* cs)
{
    PosixLock* lock = AsLock(cs);
    pthread_mutex_lock(&lock->mutex);
    KestOwnerEntered(&lock->owner);
}
void KestLockLeave(KestCriticalSection* cs)
{
    PosixLock* lock = AsLock(cs);
    KEST_ASSERT(KestOwnerIsCaller(&lock->owner));
    KestOwnerLeaving(&lock->owner);
    pthread_mutex_unlock(&lock->mutex);
}
void KestLockDelete(KestCriticalSection* cs)
{
    pthread_mutex_destroy(&AsLock(cs)->mutex);
}
bool KestLockHeldByCaller(KestCriticalSection* cs)
{
    return KestOwnerIsCaller(&AsLock(cs)->owner);
}

// Timed waits measure against the monotonic clock, so a change of the wall
// clock neither cuts a wait short nor stretches it.
bool KestConditionInit(KestCondition* cv)
{
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0)
        return false;
    bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
              pthread_cond_init(AsCond(cv), &attr) == 0;
    pthread_condattr_destroy(&attr);
    return ok;
}
void KestConditionWait(KestCondition* cv, KestCriticalSection* cs)
{
    PosixLock* lock = AsLock(cs);
    KEST_ASSERT(KestOwnerIsCaller(&lock->owner) && KestOwnerDepth(&lock->owner) == 1);
    KestOwnerWaitBegins(&lock->owner);
    pthread_cond_wait(AsCond(cv), &lock->mutex);
    KestOwnerWaitEnds(&lock->owner);
}
bool KestConditionWaitFor(KestCondition* cv, KestCriticalSection* cs, uint32_t milliseconds)
{
    PosixLock* lock = AsLock(cs);
    KEST_ASSERT(KestOwnerIsCaller(&lock->owner) && KestOwnerDepth(&lock->owner) == 1);
    struct timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    due.tv_sec += (time_t)(milliseconds / 1000);
    due.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
    if (due.tv_nsec >= 1000000000L) {
        due.tv_sec += 1;
        due.tv_nsec -= 1000000000L;
    }
    KestOwnerWaitBegins(&lock->owner);
    int result = pthread_cond_timedwait(AsCond(cv), &lock->mutex, &due);
    KestOwnerWaitEnds(&lock->owner);
    return result == 0;
}
void KestConditionWakeAll(KestCondition* cv)
{
    pthread_cond_broadcast(AsCond(cv));
}
void KestConditionDelete(KestCondition* cv)
{
    pthread_cond_destroy(AsCond(cv));
}

KestThreadId KestCurrentThreadId()
{
    static_assert(sizeof(pthread_t) <= sizeof(KestThreadId), "thread identity");
    return (KestThreadId)pthread_self();
}

void KestThreadYield()
{
    sched_yield();
}

// Linux gives each thread a nice value of its own, and nice() changes the
// calling thread's; five steps give it about a third of a normal thread's
// share of a busy CPU. A refusal leaves the thread as it was.
void KestThreadLowerPriority()
{
    static const int kSteps = 5;
    if (nice(kSteps) == -1)
        return;
}

// The affinity mask, not the machine's count: a process confined to some of
// the CPUs (taskset, a container's cpuset) runs on those alone.
uint32_t KestCpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? (uint32_t)count : 1;
}

uint64_t KestMonotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

namespace {
struct PosixEvent {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool signalled;
};
struct PosixThread {
    pthread_t thread;
    KestThreadProc proc;
    void* arg;
};
} // namespace

KestEventHandle KestEventCreate()
{
    if (KestTakeEventFailure())
        return nullptr;
    PosixEvent* ev = (PosixEvent*)KestAlloc(sizeof(PosixEvent));
    if (!ev)
        return nullptr;
    if (pthread_mutex_init(&ev->mutex, nullptr) != 0) {
        KestFree(ev);
        return nullptr;
    }
    if (pthread_cond_init(&ev->cond, nullptr) != 0) {
        pthread_mutex_destroy(&ev->mutex);
        KestFree(ev);
        return nullptr;
    }
    ev->signalled = false;
    return ev;
}

void KestEventSet(KestEventHandle h)
{
    PosixEvent* ev = (PosixEvent*)h;
    pthread_mutex_lock(&ev->mutex);
    ev->signalled = true;
    pthread_cond_signal(&ev->cond);
    pthread_mutex_unlock(&ev->mutex);
}

void KestEventReset(KestEventHandle h)
{
    PosixEvent* ev = (PosixEvent*)h;
    pthread_mutex_lock(&ev->mutex);
    ev->signalled = false;
    pthread_mutex_unlock(&ev->mutex);
}

void KestEventWait(KestEventHandle h)
{
    PosixEvent* ev = (PosixEvent*)h;
    pthread_mutex_lock(&ev->mutex);
    while (!ev->signalled)
        pthread_cond_wait(&ev->cond, &ev->mutex);
    ev->signalled = false;
    pthread_mutex_unlock(&ev->mutex);
}

void KestEventClose(KestEventHandle h)
{
    PosixEvent* ev = (PosixEvent*)h;
    if (!ev)
        return;
    pthread_cond_destroy(&ev->cond);
    pthread_mutex_destroy(&ev->mutex);
    KestFree(ev);
}

static void* ThreadTrampoline(void* p)
{
    PosixThread* t = (PosixThread*)p;
    t->proc(t->arg);
    return nullptr;
}

KestThreadHandle KestThreadStart(KestThreadProc proc, void* arg)
{
    if (KestTakeThreadFailure())
        return nullptr;
    PosixThread* t = (PosixThread*)KestAlloc(sizeof(PosixThread));
    if (!t)
        return nullptr;
    t->proc = proc;
    t->arg = arg;
    if (pthread_create(&t->thread, nullptr, ThreadTrampoline, t) != 0) {
        KestFree(t);
        return nullptr;
    }
    return t;
}

void KestThreadJoinAndClose(KestThreadHandle h)
{
    PosixThread* t = (PosixThread*)h;
    if (!t)
        return;
    KEST_ASSERT(!pthread_equal(t->thread, pthread_self()));
    pthread_join(t->thread, nullptr);
    KestFree(t);
}

// The trampoline reads nothing of its record once the procedure has been
// called, so the thread itself may free it from within the procedure.
void KestThreadDetach(KestThreadHandle h)
{
    PosixThread* t = (PosixThread*)h;
    if (!t)
        return;
    pthread_detach(t->thread);
    KestFree(t);
}

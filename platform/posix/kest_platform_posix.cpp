// POSIX backend: pthread mutexes and conditions; the auto-reset event is a
// flag under its own mutex and condition.
#include "kest_platform.h"

#include <pthread.h>

#include "kest_memory.h"
#include "kest_platform_faults.h"

static_assert(sizeof(pthread_mutex_t) <= sizeof(KestCriticalSection), "lock storage");
static_assert(alignof(pthread_mutex_t) <= alignof(KestCriticalSection), "lock alignment");
static_assert(sizeof(pthread_cond_t) <= sizeof(KestCondition), "condition storage");
static_assert(alignof(pthread_cond_t) <= alignof(KestCondition), "condition alignment");

static pthread_mutex_t* AsMutex(KestCriticalSection* cs)
{
    return (pthread_mutex_t*)cs->storage;
}
static pthread_cond_t* AsCond(KestCondition* cv)
{
    return (pthread_cond_t*)cv->storage;
}

bool KestLockInit(KestCriticalSection* cs)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(AsMutex(cs), &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

void KestLockEnter(KestCriticalSection* cs)
{
    pthread_mutex_lock(AsMutex(cs));
}
void KestLockLeave(KestCriticalSection* cs)
{
    pthread_mutex_unlock(AsMutex(cs));
}
void KestLockDelete(KestCriticalSection* cs)
{
    pthread_mutex_destroy(AsMutex(cs));
}

bool KestConditionInit(KestCondition* cv)
{
    return pthread_cond_init(AsCond(cv), nullptr) == 0;
}
void KestConditionWait(KestCondition* cv, KestCriticalSection* cs)
{
    pthread_cond_wait(AsCond(cv), AsMutex(cs));
}
void KestConditionWakeAll(KestCondition* cv)
{
    pthread_cond_broadcast(AsCond(cv));
}
void KestConditionDelete(KestCondition* cv)
{
    pthread_cond_destroy(AsCond(cv));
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
    pthread_join(t->thread, nullptr);
    KestFree(t);
}

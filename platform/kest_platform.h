// The platform layer: locks, conditions, events, threads and a clock. One
// POSIX and one Win32 implementation; nothing here names either.
#ifndef KEST_PLATFORM_H
#define KEST_PLATFORM_H

#include <stdint.h>

// Recursive lock, stored inline. Big enough for a Win32 CRITICAL_SECTION
// (40 bytes) or a glibc pthread_mutex_t (40 bytes) and the owner record the
// lock assertions read; each backend checks.
struct KestCriticalSection {
    alignas(8) unsigned char storage[64];
};

// Condition bound to a KestCriticalSection. Waiting gives the lock up
// (which must be held exactly once by the caller) and takes it back.
struct KestCondition {
    alignas(8) unsigned char storage[64];
};

typedef void* KestEventHandle;  // auto-reset event; null = none
typedef void* KestThreadHandle; // joinable thread; null = none
typedef uint32_t (*KestThreadProc)(void* arg);
typedef uint64_t KestThreadId; // never 0 for a running thread

// Returns false when the lock could not be initialised.
bool KestLockInit(KestCriticalSection* cs);
void KestLockEnter(KestCriticalSection* cs);
void KestLockLeave(KestCriticalSection* cs);
void KestLockDelete(KestCriticalSection* cs);
// True when the calling thread holds the lock. For assertions: the answer
// about any other thread is out of date as soon as it is given.
bool KestLockHeldByCaller(KestCriticalSection* cs);

bool KestConditionInit(KestCondition* cv);
void KestConditionWait(KestCondition* cv, KestCriticalSection* cs);
// As KestConditionWait, but gives up after about `milliseconds`; false when
// it gave up. Wakes may be spurious either way: callers check their state.
bool KestConditionWaitFor(KestCondition* cv, KestCriticalSection* cs, uint32_t milliseconds);
void KestConditionWakeAll(KestCondition* cv);
void KestConditionDelete(KestCondition* cv);

// Unsignalled auto-reset event, or null.
KestEventHandle KestEventCreate();
void KestEventSet(KestEventHandle ev);
void KestEventReset(KestEventHandle ev);
// Waits without limit; consumes the signal.
void KestEventWait(KestEventHandle ev);
void KestEventClose(KestEventHandle ev);

// Starts proc(arg) at once on a new thread with the default stack, or null.
KestThreadHandle KestThreadStart(KestThreadProc proc, void* arg);
// Waits without limit for the thread to end, then releases the handle. Never
// from the thread itself, which would wait for its own end.
void KestThreadJoinAndClose(KestThreadHandle th);
// Releases the handle without waiting: the thread runs on to its end and its
// resources go with it. The way for a thread to let go of itself.
void KestThreadDetach(KestThreadHandle th);
// The calling thread's identity, unique among the threads that run.
KestThreadId KestCurrentThreadId();
// Gives the rest of the calling thread's time slice to another thread.
void KestThreadYield();
// Puts the calling thread a few steps below the process's normal threads, so
// that they run first whenever every CPU is busy.
void KestThreadLowerPriority();
// The CPUs this process may run on, at least 1.
uint32_t KestCpuCount();

// Milliseconds of a clock that never goes back; its origin means nothing.
uint64_t KestMonotonicMs();

#if KEST_TEST_HOOKS
// Test build only: the next failCount event / thread creations fail.
void KestFaultInjectEvents(int32_t failCount);
void KestFaultInjectThreads(int32_t failCount);
#endif

#endif

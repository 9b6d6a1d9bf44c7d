// Win32 backend: critical sections, condition variables bound to them,
// auto-reset events and threads, straight from kernel32.
#include "kest_platform.h"

#include <stddef.h>
#include <stdint.h>

#include "kest_debug.h"
#include "kest_platform_faults.h"
#include "lock_owner.h"

// The few kernel32 declarations this file needs, in their x64 form (one
// calling convention; BOOL is int, DWORD is 32-bit unsigned, HANDLE a pointer).
// Both lock types are opaque: only their size and alignment matter here.
extern "C" {
struct KestWin32CriticalSection {
    alignas(8) unsigned char opaque[40];
};
struct KestWin32ConditionVariable {
    void* opaque;
};
typedef uint32_t (*KestWin32ThreadStart)(void* arg);

__declspec(dllimport) void InitializeCriticalSection(KestWin32CriticalSection* cs);
__declspec(dllimport) void EnterCriticalSection(KestWin32CriticalSection* cs);
__declspec(dllimport) void LeaveCriticalSection(KestWin32CriticalSection* cs);
__declspec(dllimport) void DeleteCriticalSection(KestWin32CriticalSection* cs);

__declspec(dllimport) void InitializeConditionVariable(KestWin32ConditionVariable* cv);
__declspec(dllimport) int SleepConditionVariableCS(KestWin32ConditionVariable* cv,
                                                   KestWin32CriticalSection* cs,
                                                   uint32_t milliseconds);
__declspec(dllimport) void WakeAllConditionVariable(KestWin32ConditionVariable* cv);

__declspec(dllimport) void* CreateEventW(void* security, int manualReset, int initialState,
                                         const wchar_t* name);
__declspec(dllimport) int SetEvent(void* event);
__declspec(dllimport) int ResetEvent(void* event);
__declspec(dllimport) uint32_t WaitForSingleObject(void* handle, uint32_t milliseconds);
__declspec(dllimport) int CloseHandle(void* handle);

__declspec(dllimport) void* CreateThread(void* security, size_t stackSize,
                                         KestWin32ThreadStart start, void* arg,
                                         uint32_t creationFlags, uint32_t* threadId);
__declspec(dllimport) uint32_t GetCurrentThreadId();
__declspec(dllimport) int SwitchToThread();
__declspec(dllimport) void* GetCurrentThread();
__declspec(dllimport) int SetThreadPriority(void* thread, int priority);
__declspec(dllimport) uint32_t GetActiveProcessorCount(uint16_t groupNumber);
__declspec(dllimport) uint64_t GetTickCount64();
}

static const uint32_t kInfinite = 0xFFFFFFFFu;

static_assert(sizeof(KestWin32CriticalSection) == 40, "CRITICAL_SECTION is 40 bytes on x64");
static_assert(alignof(KestWin32CriticalSection) == 8, "CRITICAL_SECTION is pointer aligned");
static_assert(sizeof(KestWin32ConditionVariable) == 8, "CONDITION_VARIABLE is one pointer");
namespace {
struct Win32Lock {
    KestWin32CriticalSection section;
    KestLockOwner owner;
};
} // namespace

static_assert(sizeof(Win32Lock) <= sizeof(KestCriticalSection), "lock storage");
static_assert(alignof(Win32Lock) <= alignof(KestCriticalSection), "lock alignment");
static_assert(sizeof(KestWin32ConditionVariable) <= sizeof(KestCondition), "condition storage");
static_assert(alignof(KestWin32ConditionVariable) <= alignof(KestCondition), "condition alignment");

static Win32Lock* AsLock(KestCriticalSection* cs)
{
    return (Win32Lock*)cs->storage;
}
static KestWin32ConditionVariable* AsConditionVariable(KestCondition* cv)
{
    return (KestWin32ConditionVariable*)cv->storage;
}

// Critical sections are recursive for their owning thread, and initialising
// one cannot fail on any Windows this library runs on.
bool KestLockInit(KestCriticalSection* cs)
{
    Win32Lock* lock = AsLock(cs);
    lock->owner.thread = 0;
    lock->owner.depth = 0;
    InitializeCriticalSection(&lock->section);
    return true;
}
void KestLockEnter(KestCriticalSection* cs)
{
    Win32Lock* lock = AsLock(cs);
    EnterCriticalSection(&lock->section);
    KestOwnerEntered(&lock->owner);
}
void KestLockLeave(KestCriticalSection* cs)
{
    Win32Lock* lock = AsLock(cs);
    KEST_ASSERT(KestOwnerIsCaller(&lock->owner));
    KestOwnerLeaving(&lock->owner);
    LeaveCriticalSection(&lock->section);
}
void KestLockDelete(KestCriticalSection* cs)
{
    DeleteCriticalSection(&AsLock(cs)->section);
}
bool KestLockHeldByCaller(KestCriticalSection* cs)
{
    return KestOwnerIsCaller(&AsLock(cs)->owner);
}

// A condition variable needs no release; SleepConditionVariableCS gives the
// critical section up while it sleeps and holds it again when it returns.
bool KestConditionInit(KestCondition* cv)
{
    InitializeConditionVariable(AsConditionVariable(cv));
    return true;
}
static bool SleepOn(KestCondition* cv, KestCriticalSection* cs, uint32_t milliseconds)
{
    Win32Lock* lock = AsLock(cs);
    KEST_ASSERT(KestOwnerIsCaller(&lock->owner) && KestOwnerDepth(&lock->owner) == 1);
    KestOwnerWaitBegins(&lock->owner);
    int woken = SleepConditionVariableCS(AsConditionVariable(cv), &lock->section, milliseconds);
    KestOwnerWaitEnds(&lock->owner);
    return woken != 0;
}
void KestConditionWait(KestCondition* cv, KestCriticalSection* cs)
{
    SleepOn(cv, cs, kInfinite);
}
bool KestConditionWaitFor(KestCondition* cv, KestCriticalSection* cs, uint32_t milliseconds)
{
    // INFINITE is a value of its own; one millisecond less is as good as it.
    return SleepOn(cv, cs, milliseconds == kInfinite ? kInfinite - 1 : milliseconds);
}
void KestConditionWakeAll(KestCondition* cv)
{
    WakeAllConditionVariable(AsConditionVariable(cv));
}
void KestConditionDelete(KestCondition*) {}

KestThreadId KestCurrentThreadId()
{
    return GetCurrentThreadId();
}

void KestThreadYield()
{
    SwitchToThread();
}

// THREAD_PRIORITY_BELOW_NORMAL: one level under the process's normal threads,
// which always run first on a busy CPU.
void KestThreadLowerPriority()
{
    static const int kBelowNormal = -1;
    SetThreadPriority(GetCurrentThread(), kBelowNormal);
}

// Of every processor group, as a thread of this process may run in any.
uint32_t KestCpuCount()
{
    static const uint16_t kAllProcessorGroups = 0xFFFF;
    const uint32_t count = GetActiveProcessorCount(kAllProcessorGroups);
    return count > 0 ? count : 1;
}

uint64_t KestMonotonicMs()
{
    return GetTickCount64();
}

KestEventHandle KestEventCreate()
{
    if (KestTakeEventFailure())
        return nullptr;
    return CreateEventW(nullptr, 0, 0, nullptr);
}
void KestEventSet(KestEventHandle ev)
{
    SetEvent(ev);
}
void KestEventReset(KestEventHandle ev)
{
    ResetEvent(ev);
}
void KestEventWait(KestEventHandle ev)
{
    WaitForSingleObject(ev, kInfinite);
}
void KestEventClose(KestEventHandle ev)
{
    if (ev)
        CloseHandle(ev);
}

// The thread procedure has the Win32 start routine's own signature, so the
// thread runs it directly with its argument.
KestThreadHandle KestThreadStart(KestThreadProc proc, void* arg)
{
    if (KestTakeThreadFailure())
        return nullptr;
    return CreateThread(nullptr, 0, proc, arg, 0, nullptr);
}

void KestThreadJoinAndClose(KestThreadHandle th)
{
    if (!th)
        return;
    WaitForSingleObject(th, kInfinite);
    CloseHandle(th);
}

// A thread object lives until its last handle is closed and the thread has
// ended, whichever comes last: closing the handle first lets it run to its end.
void KestThreadDetach(KestThreadHandle th)
{
    if (th)
        CloseHandle(th);
}

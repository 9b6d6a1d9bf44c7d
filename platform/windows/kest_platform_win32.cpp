// Win32 backend: critical sections, condition variables bound to them,
// auto-reset events and threads, straight from kernel32.
#include "kest_platform.h"
#include "kest_platform_faults.h"

#include <stddef.h>
#include <stdint.h>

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
}

static const uint32_t kInfinite = 0xFFFFFFFFu;

static_assert(sizeof(KestWin32CriticalSection) == 40, "CRITICAL_SECTION is 40 bytes on x64");
static_assert(alignof(KestWin32CriticalSection) == 8, "CRITICAL_SECTION is pointer aligned");
static_assert(sizeof(KestWin32ConditionVariable) == 8, "CONDITION_VARIABLE is one pointer");
static_assert(sizeof(KestWin32CriticalSection) <= sizeof(KestCriticalSection), "lock storage");
static_assert(alignof(KestWin32CriticalSection) <= alignof(KestCriticalSection), "lock alignment");
static_assert(sizeof(KestWin32ConditionVariable) <= sizeof(KestCondition), "condition storage");
static_assert(alignof(KestWin32ConditionVariable) <= alignof(KestCondition), "condition alignment");

static KestWin32CriticalSection* AsCriticalSection(KestCriticalSection* cs)
{
    return (KestWin32CriticalSection*)cs->storage;
}
static KestWin32ConditionVariable* AsConditionVariable(KestCondition* cv)
{
    return (KestWin32ConditionVariable*)cv->storage;
}

// Critical sections are recursive for their owning thread, and initialising
// one cannot fail on any Windows this library runs on.
bool KestLockInit(KestCriticalSection* cs)
{
    InitializeCriticalSection(AsCriticalSection(cs));
    return true;
}
void KestLockEnter(KestCriticalSection* cs)
{
    EnterCriticalSection(AsCriticalSection(cs));
}
void KestLockLeave(KestCriticalSection* cs)
{
    LeaveCriticalSection(AsCriticalSection(cs));
}
void KestLockDelete(KestCriticalSection* cs)
{
    DeleteCriticalSection(AsCriticalSection(cs));
}

// A condition variable needs no release; SleepConditionVariableCS gives the
// critical section up while it sleeps and holds it again when it returns.
bool KestConditionInit(KestCondition* cv)
{
    InitializeConditionVariable(AsConditionVariable(cv));
    return true;
}
void KestConditionWait(KestCondition* cv, KestCriticalSection* cs)
{
    SleepConditionVariableCS(AsConditionVariable(cv), AsCriticalSection(cs), kInfinite);
}
void KestConditionWakeAll(KestCondition* cv)
{
    WakeAllConditionVariable(AsConditionVariable(cv));
}
void KestConditionDelete(KestCondition*) {}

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

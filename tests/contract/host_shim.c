/*
 * Gives a host program one set of system services, with a Windows and a POSIX implementation
 * chosen at compile time: loading a processor factory, threads, mutexes, time, heap measurement
 * and guarded buffers. Thread and mutex handles are heap blocks that the join or destroy call
 * frees, so a handle is dead after that call. Guarded buffers carry no header; their size has to
 * be passed back to free them.
 */
#include "host_shim.h"

#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>

KestProcessorFactory ShimLoadFactory(const char* path)
{
    HMODULE lib = LoadLibraryA(path);
    if (!lib)
        return NULL;
    /* The module handle is dropped without unloading, so the returned pointer stays callable. A
       missing export gives NULL, just as a failed load does. */
    return (KestProcessorFactory)(void (*)(void))GetProcAddress(lib, "CreateVideoProcessor");
}

struct ShimThread {
    HANDLE handle;
    void (*fn)(void*);
    void* arg;
};
static DWORD WINAPI ShimTrampoline(LPVOID p)
{
    struct ShimThread* t = (struct ShimThread*)p;
    t->fn(t->arg);
    return 0;
}
ShimThread* ShimThreadStart(void (*fn)(void*), void* arg)
{
    struct ShimThread* t = (struct ShimThread*)calloc(1, sizeof *t);
    t->fn = fn;
    t->arg = arg;
    /* fn and arg are stored first because the new thread may read them before CreateThread
       returns. */
    t->handle = CreateThread(NULL, 0, ShimTrampoline, t, 0, NULL);
    return t;
}
void ShimThreadJoin(ShimThread* t)
{
    WaitForSingleObject(t->handle, INFINITE);
    CloseHandle(t->handle);
    free(t);
}

struct ShimMutex {
    CRITICAL_SECTION cs;
};
ShimMutex* ShimMutexCreate(void)
{
    struct ShimMutex* m = (struct ShimMutex*)calloc(1, sizeof *m);
    InitializeCriticalSection(&m->cs);
    return m;
}
void ShimMutexLock(ShimMutex* m)
{
    EnterCriticalSection(&m->cs);
}
void ShimMutexUnlock(ShimMutex* m)
{
    LeaveCriticalSection(&m->cs);
}
void ShimMutexDestroy(ShimMutex* m)
{
    DeleteCriticalSection(&m->cs);
    free(m);
}
uint64_t ShimMilliseconds(void)
{
    return GetTickCount64();
}
void ShimSleepMs(uint32_t ms)
{
    Sleep(ms);
}
/* The committed private memory of the process, region by region: what its
 * heaps hold, however they take it from the system (Wine keeps no running
 * total of it). */
uint64_t ShimHeapBytes(void)
{
    uint64_t committed = 0;
    MEMORY_BASIC_INFORMATION info;
    /* Each step jumps to the end of the region just described; the walk ends when VirtualQuery
       fails past the last user address. */
    for (uint8_t* at = NULL; VirtualQuery(at, &info, sizeof info) == sizeof info;
         at = (uint8_t*)info.BaseAddress + info.RegionSize) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE)
            committed += info.RegionSize;
        /* An empty region would leave the address unchanged and loop forever. */
        if (info.RegionSize == 0)
            break;
    }
    return committed;
}
static size_t PageSize(void)
{
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwPageSize;
}
static size_t PagesFor(size_t bytes)
{
    size_t page = PageSize();
    /* Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192, 4096 stays 4096 and 0
       stays 0. */
    return (bytes + page - 1) / page * page;
}
uint8_t* ShimGuardedAlloc(size_t bytes)
{
    size_t body = PagesFor(bytes), page = PageSize();
    uint8_t* base =
        (uint8_t*)VirtualAlloc(NULL, body + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    VirtualProtect(base + body, page, PAGE_NOACCESS, &old);
    /* The buffer ends exactly where the no-access page begins, so touching one byte past it
       faults. For 5000 bytes and 4096-byte pages this is base + 3192, so the pointer is only as
       aligned as the size allows. */
    return base + body - bytes;
}
void ShimGuardedFree(uint8_t* p, size_t bytes)
{
    /* Undoes the offset to recover the base, which MEM_RELEASE requires; bytes must therefore
       equal the size allocated. */
    VirtualFree(p + bytes - PagesFor(bytes), 0, MEM_RELEASE);
}

#else
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

/* Under a sanitizer the heap is the sanitizer's, which says what it holds. */
size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

KestProcessorFactory ShimLoadFactory(const char* path)
{
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return NULL;
    KestProcessorFactory factory;
    /* The symbol is stored through a void pointer because ISO C defines no cast from object to
       function pointer. */
    void* sym = dlsym(lib, "CreateVideoProcessor");
    *(void**)&factory = sym;
    return factory;
}

struct ShimThread {
    pthread_t thread;
    void (*fn)(void*);
    void* arg;
};
static void* ShimTrampoline(void* p)
{
    struct ShimThread* t = (struct ShimThread*)p;
    t->fn(t->arg);
    return NULL;
}
ShimThread* ShimThreadStart(void (*fn)(void*), void* arg)
{
    struct ShimThread* t = (struct ShimThread*)calloc(1, sizeof *t);
    t->fn = fn;
    t->arg = arg;
    /* Joining needs a valid thread id, so a failed start ends the process here. */
    if (pthread_create(&t->thread, NULL, ShimTrampoline, t) != 0)
        abort();
    return t;
}
void ShimThreadJoin(ShimThread* t)
{
    pthread_join(t->thread, NULL);
    free(t);
}

struct ShimMutex {
    pthread_mutex_t mutex;
};
ShimMutex* ShimMutexCreate(void)
{
    struct ShimMutex* m = (struct ShimMutex*)calloc(1, sizeof *m);
    pthread_mutex_init(&m->mutex, NULL);
    return m;
}
void ShimMutexLock(ShimMutex* m)
{
    pthread_mutex_lock(&m->mutex);
}
void ShimMutexUnlock(ShimMutex* m)
{
    pthread_mutex_unlock(&m->mutex);
}
void ShimMutexDestroy(ShimMutex* m)
{
    pthread_mutex_destroy(&m->mutex);
    free(m);
}
uint64_t ShimMilliseconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    /* 2 s and 345678901 ns give 2345; the fraction is truncated. */
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}
void ShimSleepMs(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    /* tv_nsec must stay below one second, hence the split: 1500 ms is 1 s and 500000000 ns. */
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}
uint64_t ShimHeapBytes(void)
{
    /* The weak symbol's address is null unless a sanitizer runtime supplies it. */
    if (__sanitizer_get_current_allocated_bytes)
        return __sanitizer_get_current_allocated_bytes();
    struct mallinfo2 info = mallinfo2();
    /* Large blocks that malloc maps separately are counted in hblkhd, not in uordblks. */
    return info.uordblks + info.hblkhd;
}
static size_t PagesFor(size_t bytes)
{
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return (bytes + page - 1) / page * page;
}
uint8_t* ShimGuardedAlloc(size_t bytes)
{
    size_t body = PagesFor(bytes), page = (size_t)sysconf(_SC_PAGESIZE);
    uint8_t* base = (uint8_t*)mmap(NULL, body + page, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mprotect(base + body, page, PROT_NONE);
    return base + body - bytes;
}
void ShimGuardedFree(uint8_t* p, size_t bytes)
{
    size_t body = PagesFor(bytes);
    /* munmap takes an explicit length, so the guard page has to be added to the body. */
    munmap(p + bytes - body, body + (size_t)sysconf(_SC_PAGESIZE));
}
#endif

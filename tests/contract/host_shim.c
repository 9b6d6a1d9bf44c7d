#include "host_shim.h"

#include <stdlib.h>

#if defined(_WIN32)
#include <windows.h>

VpFactory ShimLoadFactory(const char* path)
{
    HMODULE lib = LoadLibraryA(path);
    if (!lib)
        return NULL;
    return (VpFactory)(void (*)(void))GetProcAddress(lib, "CreateVideoProcessor");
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

#else
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

VpFactory ShimLoadFactory(const char* path)
{
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return NULL;
    VpFactory factory;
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
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}
void ShimSleepMs(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}
#endif

// Which thread holds a recursive lock, and how often: kept beside the native
// lock by both backends, for KestLockHeldByCaller. Written only by the
// holder; read by any thread, hence the atomics.
#ifndef KEST_PLATFORM_LOCK_OWNER_H
#define KEST_PLATFORM_LOCK_OWNER_H

#include <stdint.h>

#include "kest_platform.h"

struct KestLockOwner {
    uint64_t thread; // 0: nobody
    int32_t depth;
};

inline void KestOwnerEntered(KestLockOwner* o)
{
    __atomic_store_n(&o->thread, KestCurrentThreadId(), __ATOMIC_RELAXED);
    __atomic_store_n(&o->depth, __atomic_load_n(&o->depth, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
}

inline void KestOwnerLeaving(KestLockOwner* o)
{
    int32_t depth = __atomic_load_n(&o->depth, __ATOMIC_RELAXED) - 1;
    __atomic_store_n(&o->depth, depth, __ATOMIC_RELAXED);
    if (depth == 0)
        __atomic_store_n(&o->thread, (uint64_t)0, __ATOMIC_RELAXED);
}

// A condition wait gives a lock held once up entirely and takes it back.
inline void KestOwnerWaitBegins(KestLockOwner* o)
{
    __atomic_store_n(&o->depth, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&o->thread, (uint64_t)0, __ATOMIC_RELAXED);
}

inline void KestOwnerWaitEnds(KestLockOwner* o)
{
    __atomic_store_n(&o->thread, KestCurrentThreadId(), __ATOMIC_RELAXED);
    __atomic_store_n(&o->depth, 1, __ATOMIC_RELAXED);
}

inline bool KestOwnerIsCaller(const KestLockOwner* o)
{
    return __atomic_load_n(&o->thread, __ATOMIC_RELAXED) == KestCurrentThreadId();
}

inline int32_t KestOwnerDepth(const KestLockOwner* o)
{
    return __atomic_load_n(&o->depth, __ATOMIC_RELAXED);
}

#endif

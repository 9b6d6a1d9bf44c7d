#ifndef KEST_COMMON_AUTO_LOCK_H
#define KEST_COMMON_AUTO_LOCK_H

#include "kest_platform.h"

// Holds a lock for a scope, so that every way out releases it.
class CAutoLock {
public:
    explicit CAutoLock(KestCriticalSection* cs) : lock(cs)
    {
        if (lock)
            KestLockEnter(lock);
    }
    ~CAutoLock()
    {
        if (lock)
            KestLockLeave(lock);
    }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    KestCriticalSection* lock;
};

#endif

// Minimal atomics on the compiler builtins (GCC, Clang and clang-cl alike),
// sequentially consistent: these guard flags and queue slots, not hot loops.
#ifndef KEST_COMMON_ATOMIC_H
#define KEST_COMMON_ATOMIC_H

#include <stdint.h>

inline int32_t KestAtomicLoad32(const int32_t* p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
inline void KestAtomicStore32(int32_t* p, int32_t v)
{
    __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}
// Stores desired when *p holds expected; true when it did.
inline bool KestAtomicCompareExchange32(int32_t* p, int32_t expected, int32_t desired)
{
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
inline int64_t KestAtomicLoad64(const int64_t* p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
inline void KestAtomicStore64(int64_t* p, int64_t v)
{
    __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}
inline uint64_t KestAtomicLoad64(const uint64_t* p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
inline void KestAtomicStore64(uint64_t* p, uint64_t v)
{
    __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}
// Returns the new value.
inline uint64_t KestAtomicAdd64(uint64_t* p, uint64_t v)
{
    return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);
}
inline uint64_t KestAtomicExchange64(uint64_t* p, uint64_t v)
{
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// Stores desired when *p holds *expected; otherwise *expected receives what
// *p holds. True when it stored.
inline bool KestAtomicCompareExchange64(uint64_t* p, uint64_t* expected, uint64_t desired)
{
    return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
// Both return the value before.
inline uint64_t KestAtomicFetchOr64(uint64_t* p, uint64_t bits)
{
    return __atomic_fetch_or(p, bits, __ATOMIC_SEQ_CST);
}
inline uint64_t KestAtomicFetchAnd64(uint64_t* p, uint64_t bits)
{
    return __atomic_fetch_and(p, bits, __ATOMIC_SEQ_CST);
}
template <typename T> inline T* KestAtomicLoadPointer(T* const* p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}
template <typename T> inline void KestAtomicStorePointer(T** p, T* v)
{
    __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}
template <typename T> inline T* KestAtomicExchangePointer(T** p, T* v)
{
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// As KestAtomicCompareExchange64, for a pointer.
template <typename T> inline bool KestAtomicCompareExchangePointer(T** p, T** expected, T* desired)
{
    return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

#endif

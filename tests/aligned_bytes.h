// Byte buffers that start on a cache line, for frames in tests and
// benchmarks: every run and every build then reads its frames at the same
// alignment, so that timings of two builds compare.
#ifndef KEST_TESTS_ALIGNED_BYTES_H
#define KEST_TESTS_ALIGNED_BYTES_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

template <typename T> struct CacheLineAllocator {
    typedef T value_type;
    static const std::size_t kAlignment = 64;

    CacheLineAllocator() = default;
    template <typename U> CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(std::size_t n)
    {
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(kAlignment)));
    }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(kAlignment)); }
    template <typename U> bool operator==(const CacheLineAllocator<U>&) const { return true; }
    template <typename U> bool operator!=(const CacheLineAllocator<U>&) const { return false; }
};

typedef std::vector<uint8_t, CacheLineAllocator<uint8_t>> AlignedBytes;

#endif

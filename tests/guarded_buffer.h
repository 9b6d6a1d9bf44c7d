// Memory with an inaccessible page on both sides, for tests that prove a
// kernel reads and writes nothing outside the bytes it is allowed: a stretch
// placed to end at end() or to start at begin() makes any access past it
// fault.
#ifndef KEST_TESTS_GUARDED_BUFFER_H
#define KEST_TESTS_GUARDED_BUFFER_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

class GuardedBuffer {
public:
    explicit GuardedBuffer(uint64_t bytes)
    {
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        dataBytes = (bytes + page - 1) / page * page;
        mapped = dataBytes + 2 * page;
        void* m = mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return;
        base = static_cast<uint8_t*>(m);
        if (dataBytes > 0 && mprotect(base + page, dataBytes, PROT_READ | PROT_WRITE) != 0) {
            munmap(base, mapped);
            base = nullptr;
        }
    }
    ~GuardedBuffer()
    {
        if (base)
            munmap(base, mapped);
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    bool ok() const { return base != nullptr; }
    uint8_t* begin() const { return base + page; }
    uint8_t* end() const { return base + page + dataBytes; }

private:
    size_t page = 0;
    size_t dataBytes = 0;
    size_t mapped = 0;
    uint8_t* base = nullptr;
};

#endif

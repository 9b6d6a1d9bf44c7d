// A stand-in for the library with the right answers in the wrong table: two
// destructor-like slots in front, as a DLL built for the Itanium C++ ABI
// (MinGW g++) has them. The ABI host must refuse it.
#include <stdint.h>

namespace {
struct ShiftedProcessor {
    virtual void CompleteDestructor() {}
    virtual void DeletingDestructor() {}
    virtual void SetTag(int32_t newTag) { tag = newTag; }
    virtual void Initialize(uint32_t width, uint32_t height)
    {
        frameWidth = width;
        frameHeight = height;
    }
    virtual int32_t Reserved1() { return 0; }
    virtual int32_t Reset() { return 0; }
    virtual int32_t Reserved2() { return 0; }
    virtual int32_t GetParam(uint32_t id, void* value)
    {
        if (!value)
            return (int32_t)0x80004003u;
        if (id == 0x21000001u)
            *(int32_t*)value = 0;
        return id == 0x20000001u ? 0 : 1;
    }
    virtual int32_t SetParam(uint32_t, const void* value)
    {
        return value ? 1 : (int32_t)0x80004003u;
    }
    virtual int32_t Reserved3() { return 0; }
    virtual int32_t ProcessFrame(const uint8_t*, uint64_t, uint32_t) { return 1; }

    int32_t tag = 0;
    uint32_t frameWidth = 0;
    uint32_t frameHeight = 0;
};

// Constant-initialised: nothing would run a constructor in this DLL.
ShiftedProcessor gProcessor;
} // namespace

extern "C" __declspec(dllexport) void* CreateVideoProcessor()
{
    return &gProcessor;
}

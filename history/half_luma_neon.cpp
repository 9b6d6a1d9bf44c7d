// The NEON set of the half-scale extraction (AArch64, where NEON is part of
// the architecture).
#include <arm_neon.h>

#include "half_luma_kernels.h"

// LD4 splits 64 source bytes (32 pixels) into four registers by byte
// position modulo 4; the first holds bytes 0, 4, 8, ... 60, the luma of the
// even pixels: 16 samples, with nothing to mask or pack.
static inline void MainStep(const uint8_t* src, uint8_t* dst)
{
    vst1q_u8(dst, vld4q_u8(src).val[0]);
}

// 16 source pixels (32 bytes) to 8 samples; only those 8 bytes are stored.
static inline void TailStep(const uint8_t* src, uint8_t* dst)
{
    vst1_u8(dst, vld4_u8(src).val[0]);
}

// Steps of 32 and 16 pixels load exactly the bytes of the row.
static const uint32_t kExtractRowOverRead = 0;
static_assert(kExtractRowOverRead <= kHostFramePadding,
              "a host's frame has nothing readable past its rows");

// As in the SSE2 set: the next row read (two rows down) is asked for while
// this one is reduced. PRFM never faults, and the address is formed as an
// integer.
static inline void PrefetchAhead(const uint8_t* src, uint64_t ahead)
{
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(src) + ahead));
}

static void ExtractRow(const uint8_t* src, uint8_t* dst, uint32_t pixels, uint64_t ahead)
{
    const uint64_t pixels32 = pixels & ~31u;
    uint64_t done = 0; // source pixels; 2*done needs 33 bits
    for (; done < pixels32; done += 32) {
        if (ahead)
            PrefetchAhead(src + 2 * done, ahead);
        MainStep(src + 2 * done, dst + done / 2);
    }
    if (done < pixels)
        TailStep(src + 2 * done, dst + done / 2);
}

void KestHalfLumaNeon(HalfLumaKernels* k)
{
    k->extractRow = ExtractRow;
    k->extractRowOverRead = kExtractRowOverRead;
}
